// Download routes for edge cases of the client: a file answered whole in
// chunked transfer encoding, so without Content-Length, whatever Range was
// asked for (as a server or a proxy that ignores ranges does).
#include <fstream>

#include "double.h"

namespace orvacloud::service_double {

void add_download_extra_routes(Double& d, httplib::Server& server) {
    // Items point their `url` here instead of download/files/<key>.
    d.route_on(
        Base::download, server, "GET", "fileDownloadChunked", "chunked/files/([^/]+)",
        [&d](const httplib::Request& req, httplib::Response& res) {
            const Session s = d.require_signed_in(req);
            const auto file = d.storage().file_of(s.user_id, req.matches[1]);
            const_cast<httplib::Request&>(req).ranges.clear();
            const std::filesystem::path path = file.file;
            res.status = 200;
            res.set_chunked_content_provider(
                "application/octet-stream", [path](std::size_t offset, httplib::DataSink& sink) {
                    std::ifstream in(path, std::ios::binary);
                    in.seekg(static_cast<std::streamoff>(offset));
                    std::string block(65536, '\0');
                    in.read(block.data(), static_cast<std::streamsize>(block.size()));
                    const auto n = static_cast<std::size_t>(in.gcount());
                    if (n == 0) {
                        sink.done();
                        return true;
                    }
                    return sink.write(block.data(), n);
                });
        },
        "", false);
}

}  // namespace orvacloud::service_double
