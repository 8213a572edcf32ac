/*
 * Starts the node script, waits for the one line of JSON it prints, and takes the hosts, the
 * session id, the control address and the endpoint port from it. Control calls are then POST
 * requests to that address with the call's name appended. The child's standard input stays open
 * while this object lives, and closing it is the sign to stop. The constructor does not throw when
 * the start fails, so a test has to check ok() before it uses anything else.
 */
#pragma once

// The simulated cloud service and desktop endpoint (tests/peers/cli.js) as a
// child process of the test: started on a data directory, where it writes
// cacert.pem and cookies.txt, and driven through its control interface.

#include <curl/curl.h>
#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

class Peers {
public:
    explicit Peers(const std::string& dataDir) {
        int in[2], out[2];
        // Close-on-exec keeps the original pipe ends out of the child, which gets just the copies
        // made as 0 and 1. If it inherited the write end of its own input, closing ours would
        // never give it an end of file.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string script = std::string(HALVO_SOURCE_DIR) + "/tests/peers/cli.js";
        const char* argv[] = {"node", script.c_str(), "--data-dir", dataDir.c_str(), nullptr};
        if (posix_spawnp(&pid, "node", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // While this process held the write end, a child that died early would not show up as an
        // end of file in the loop below.
        close(out[1]);
        stdinPipe = in[1];
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid > 0 && line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            // Waits a second at most, so the 60-second deadline is looked at again even when the
            // child prints nothing.
            if (poll(&p, 1, 1000) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<size_t>(n));
        }
        close(out[0]);
        json_error_t error;
        // The flag allows further bytes after the first JSON value, since a read may take in more
        // than the one line. An empty or broken line gives null, which ok() reports.
        info = json_loads(line.c_str(), JSON_DISABLE_EOF_CHECK, &error);
        if (info == nullptr) return;
        // A missing object or key comes out as an empty string, because jansson's getters accept
        // null.
        httpHost = text(json_object_get(info, "http"), "host");
        httpsHost = text(json_object_get(info, "https"), "host");
        sessionId = text(info, "sessionId");
        control = text(info, "control");
        endpointPort = static_cast<int>(json_integer_value(json_object_get(json_object_get(info, "endpoint"), "port")));
    }

    ~Peers() {
        // End of file on its input asks the child to leave. It gets about 5 seconds, 100 rounds of
        // 50 ms, before it is killed; either way waitpid collects it, so no zombie remains.
        if (stdinPipe >= 0) close(stdinPipe);
        if (pid > 0) {
            for (int i = 0; i < 100; ++i) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (info != nullptr) json_decref(info);
    }

    // A copy would close the same pipe and release the same JSON a second time.
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;

    bool ok() const { return info != nullptr && !control.empty(); }

    // A control call; the answer as JSON (owned by the caller), null on failure.
    json_t* call(const std::string& name, const std::string& body = "{}") const {
        CURL* curl = curl_easy_init();
        std::string reply;
        std::string url = control + name;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        // The plus turns the lambda into a plain function pointer, which a variadic call like this
        // needs. Returning less than s * n would make curl abort the transfer.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* t) {
            static_cast<std::string*>(t)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        CURLcode rc = curl_easy_perform(curl);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        // This covers transport failures. An HTTP error status still counts as a completed call,
        // and its body is parsed like any other.
        if (rc != CURLE_OK) return nullptr;
        json_error_t error;
        return json_loads(reply.c_str(), 0, &error);
    }

    // The control call's answer as text, for calls whose answer only matters as "it worked".
    std::string callText(const std::string& name, const std::string& body = "{}") const {
        json_t* reply = call(name, body);
        // An empty string means failure, since a parsed answer has at least its brackets.
        if (reply == nullptr) return "";
        char* dumped = json_dumps(reply, JSON_COMPACT);
        std::string out = dumped != nullptr ? dumped : "";
        free(dumped);
        json_decref(reply);
        return out;
    }

    // Copies the value, so the result stays valid after the JSON object is released.
    static std::string text(json_t* object, const char* key) {
        const char* value = json_string_value(json_object_get(object, key));
        return value != nullptr ? value : "";
    }

    json_t* info = nullptr;
    std::string httpHost;
    std::string httpsHost;
    std::string sessionId;
    std::string control;
    int endpointPort = 0;

private:
    pid_t pid = -1;
    int stdinPipe = -1;
};
