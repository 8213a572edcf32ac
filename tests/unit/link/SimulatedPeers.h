#pragma once

// Starts the simulated cloud service (tests/peers/cli.js) as a child process
// for C++ tests and benchmarks, reads the JSON line with its addresses, and
// makes control calls to it over HTTP. The child ends when this object closes
// its stdin.

#include <curl/curl.h>
#include <fcntl.h>
#include <jansson.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

class SimulatedPeers {
public:
    // Extra arguments of the launcher, e.g. {"--heartbeat", "1"}.
    SimulatedPeers(const std::string& dataDir, const std::vector<std::string>& extra = {}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {"node", std::string(HALVO_SOURCE_DIR) + "/tests/peers/cli.js", "--data-dir",
                                         dataDir};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (posix_spawnp(&_pid, "node", &fa, nullptr, argv.data(), environ) != 0) _pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        _stdin = in[1];
        std::string line;
        char c;
        while (_pid > 0 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(out[0]);
        json_error_t err;
        _info = json_loads(line.c_str(), 0, &err);
    }

    ~SimulatedPeers() {
        json_decref(_info);
        if (_stdin >= 0) close(_stdin);
        if (_pid > 0) {
            int status;
            waitpid(_pid, &status, 0);
        }
    }

    SimulatedPeers(const SimulatedPeers&) = delete;
    SimulatedPeers& operator=(const SimulatedPeers&) = delete;

    bool ok() const { return json_is_object(_info); }
    std::string info(const char* key) const { return str(json_object_get(_info, key)); }
    std::string info(const char* key, const char* sub) const {
        return str(json_object_get(json_object_get(_info, key), sub));
    }

    // POSTs the body (a JSON text) to the control call and returns the
    // parsed answer, or null. The caller releases it.
    json_t* control(const std::string& name, const std::string& body = "{}") const {
        CURL* curl = curl_easy_init();
        if (!curl) return nullptr;
        const std::string url = info("control") + name;
        std::string reply;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
            static_cast<std::string*>(ud)->append(p, s * n);
            return s * n;
        });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        const CURLcode rc = curl_easy_perform(curl);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) return nullptr;
        json_error_t err;
        return json_loads(reply.c_str(), 0, &err);
    }

    // The Pomelo requests the front received on a route, oldest first, as
    // JSON texts of their bodies (keys in the order they arrived).
    std::vector<std::string> requestBodies(const char* route) const {
        std::vector<std::string> out;
        json_t* all = control("requests");
        size_t i;
        json_t* r;
        json_array_foreach(json_object_get(all, "requests"), i, r) {
            if (str(json_object_get(r, "kind")) != "request" || str(json_object_get(r, "route")) != route) continue;
            char* text = json_dumps(json_object_get(r, "body"), JSON_COMPACT | JSON_ENCODE_ANY);
            out.push_back(text ? text : "");
            std::free(text);
        }
        json_decref(all);
        return out;
    }

    // Sessions the front holds right now.
    int sessionCount() const {
        json_t* s = control("sessions");
        const int n = static_cast<int>(json_array_size(json_object_get(s, "sessions")));
        json_decref(s);
        return n;
    }

private:
    static std::string str(json_t* v) { return json_is_string(v) ? json_string_value(v) : std::string(); }

    pid_t _pid = -1;
    int _stdin = -1;
    json_t* _info = nullptr;
};
