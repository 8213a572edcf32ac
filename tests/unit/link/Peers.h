#pragma once

// The simulated peers with what the transfer tests read of them at every turn.

#include <string>

#include "SimulatedPeers.h"

class Peers : public SimulatedPeers {
public:
    explicit Peers(const std::string& dataDir) : SimulatedPeers(dataDir) {
        if (!ok()) return;
        httpHost = info("http", "host");
        httpsHost = info("https", "host");
        sessionId = info("sessionId");
        std::string endpoint = info("endpoint", "url");  // http://127.0.0.1:<port>/
        size_t colon = endpoint.rfind(':');
        if (colon != std::string::npos) endpointPort = std::atoi(endpoint.c_str() + colon + 1);
    }

    json_t* call(const std::string& name, const std::string& body = "{}") const { return control(name, body); }

    // The answer as text, for calls whose answer only matters as "it worked".
    std::string callText(const std::string& name, const std::string& body = "{}") const {
        json_t* reply = control(name, body);
        if (reply == nullptr) return "";
        char* dumped = json_dumps(reply, JSON_COMPACT);
        std::string out = dumped != nullptr ? dumped : "";
        std::free(dumped);
        json_decref(reply);
        return out;
    }

    static std::string text(json_t* object, const char* key) {
        const char* value = json_string_value(json_object_get(object, key));
        return value != nullptr ? value : "";
    }

    std::string httpHost;
    std::string httpsHost;
    std::string sessionId;
    int endpointPort = 0;
};
