// orvacloud-service-double: the local stand-in for the OrvaCloud service.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "double.h"

namespace {

// Runs a local HTTP or HTTPS server that answers in place of the cloud service. The command line
// is read first, then the server is built and its port bound, because the base address handed to
// the routes needs the real port number. One Double then holds the state that the route groups
// share by reference. Once they are registered, the bound port is printed and the main thread
// stays in the accept loop.
const char* kUsage =
    "Usage: orvacloud-service-double [options]\n"
    "  --port N        port to listen on (0 picks a free one; default 8780)\n"
    "  --host H        address to listen on (default 127.0.0.1)\n"
    "  --state DIR     folder that keeps accounts, tokens and the users' drives\n"
    "                  (default ./service-double-state)\n"
    "  --https         serve HTTPS; needs --cert and --key\n"
    "  --client-settings  answer the device settings with a complete set of the\n"
    "                  client's settings (the run command's double)\n"
    "  --cert FILE     PEM certificate for --https\n"
    "  --key FILE      PEM private key for --https\n"
    "  --help          this text\n"
    "Prints \"listening on <port>\" once it accepts requests, and one-time passwords\n"
    "and QR ids as it issues them.  Control routes live under /__control/; every\n"
    "route and control route is listed in tests/service/README.md.\n";

}  // namespace

// Returns 2 for a mistake on the command line, 1 when the server cannot be set up, bound or run,
// and 0 after --help or an orderly stop.
int main(int argc, char** argv) {
    using namespace orvacloud::service_double;
    int port = 8780;
    std::string host = "127.0.0.1";
    std::string state = "service-double-state";
    std::string cert, key;
    bool https = false;
    bool client_settings = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i onto the value, so the loop does not read it as an option: with "--port 9000" at
        // i = 1 it returns argv[2], and the loop goes on at 3.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << a << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--port") {
            port = std::stoi(next());
        } else if (a == "--host") {
            host = next();
        } else if (a == "--state") {
            state = next();
        } else if (a == "--https") {
            https = true;
        } else if (a == "--client-settings") {
            client_settings = true;
        } else if (a == "--cert") {
            cert = next();
        } else if (a == "--key") {
            key = next();
        } else {
            std::cerr << "unknown option " << a << "\n" << kUsage;
            return 2;
        }
    }
    if (https && (cert.empty() || key.empty())) {
        std::cerr << "--https needs --cert and --key\n";
        return 2;
    }
    // Writing to a connection the client has closed would otherwise end the whole process; with
    // the signal ignored the write just fails.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<httplib::Server> server;
    if (https) {
        server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    } else {
        server = std::make_unique<httplib::Server>();
    }
    if (!server->is_valid()) {
        std::cerr << "cannot set up the server (certificate or key?)\n";
        return 1;
    }
    enable_header_tap(!https);
    // The server takes ownership of the pool and deletes it, hence the bare new.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };

    // Port 0 lets the system choose, and the call returns the chosen port or -1. A given port is
    // bound on the next line instead.
    int bound = port == 0 ? server->bind_to_any_port(host) : port;
    if (port != 0 && !server->bind_to_port(host, port)) bound = -1;
    if (bound <= 0) {
        std::cerr << "cannot listen on " << host << ":" << port << "\n";
        return 1;
    }
    // An IPv6 address needs brackets in a URL to keep its colons apart from the port: "::1"
    // becomes "[::1]".
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string base =
        std::string(https ? "https" : "http") + "://" + shown + ":" + std::to_string(bound) + "/";
    Double d(state, https);
    d.set_client_settings(client_settings);
    d.set_base_url(base);
    add_account_routes(d, *server);
    add_storage_routes(d, *server);
    add_nms_routes(d, *server);
    add_upload_routes(d, *server);
    add_download_extra_routes(d, *server);
    add_share_routes(d, *server);
    d.add_control_routes(*server, base);
    add_storage_control_routes(d, *server);

    // endl flushes, so a process that waits for this line through a pipe sees it at once.
    std::cout << "listening on " << bound << std::endl;
    return server->listen_after_bind() ? 0 : 1;
}
