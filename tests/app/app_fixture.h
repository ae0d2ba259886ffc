// Fixture of the widget tests: a fresh installation folder with the shipped
// configuration and screens tables, a recording exit, and helpers to wait
// on the event loop.
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/logger.h"
#include "support/service_double.h"
#include "support/temp_dir.h"

namespace orvacloud::main {
class OrvaCloud;
}

namespace orvacloud::testing {

// Runs the event loop until `done` holds or `timeout` passes; true when it held.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Runs the event loop for pending work (posted calls, zero timers).
void drain_events();

// The popups of class T over `window` (the popup classes carry no Qt
// meta-object of their own, so Qt's own lookup cannot tell them apart).
template <typename T>
std::vector<T*> popups_of(QObject* window) {
    std::vector<T*> out;
    for (auto* o : window->findChildren<QObject*>()) {
        if (auto* p = dynamic_cast<T*>(o)) out.push_back(p);
    }
    return out;
}

class AppTest : public FreshEnvironment {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path install_dir() const { return tmp().path() / "install"; }
    std::filesystem::path app_files() const { return app_dir() / "OrvaCloud"; }
    // Writes the configuration file and loads it (path keys of a started client).
    Json load_config(const Json& extra = Json::object());
    // An application object with its screen manager (no start-up run).
    main::OrvaCloud& make_app();
    bool logged(const std::string& text) const;
    // Starts the service double, loads a configuration pointing at it (its
    // network probes included, `extra` merged in) and registers this device.
    void start_service_double(const Json& extra = Json::object());
    // Signs the double's sample user (mobile 9876543210) in by one-time
    // password through the client, stores the login and marks the session
    // signed in; the user's id.
    std::string sign_in_sample_user();

    std::unique_ptr<ServiceDouble> double_;

    std::unique_ptr<main::OrvaCloud> app_;
    std::shared_ptr<logger::MemoryHandler> log_ = std::make_shared<logger::MemoryHandler>();
    int exits_ = 0;
};

}  // namespace orvacloud::testing
