// What the benchmarks that talk to the service share: the local service
// double on loopback and a client signed in to it, with the application
// folder and the log inside the run's scratch folder.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>

#include "bench_support.h"
#include "platform/secret_store.h"
#include "support/service_double.h"

namespace orvacloud::bench {

struct ServiceSession {
    std::filesystem::path dir = work_dir();
    std::unique_ptr<testing::ServiceDouble> service;
    Json tokens;

    // Starts the double, points the client's configuration at it (with
    // `config` merged in), registers the bench device and signs `user` in.
    ServiceSession(const std::string& user, const Json& config) {
        ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
        platform::use_file_secret_store(true);
        logger::setup(dir / "logs");
        service = std::make_unique<testing::ServiceDouble>();
        service->apply_config(config);
        initialize::device_details().replace(
            Json{{"deviceKey", "bench-device"}, {"user_agent", "OrvaCloud/bench"}});
        initialize::version_details().set("app_version", "2.00.21");
        tokens = service->session(user, "bench-device");
        initialize::app().set_running(true);
        initialize::app().set_tokens(tokens["accessToken"].get<std::string>(),
                                     tokens["refreshToken"].get<std::string>());
    }
    ~ServiceSession() {
        service.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;
};

}  // namespace orvacloud::bench
