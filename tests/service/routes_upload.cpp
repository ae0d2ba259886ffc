// Routes of the upload host: the single multipart upload and the chunked
// transaction (initiation, chunks).  Both check the MD5 the client sends:
// of the whole file and of every chunk.
#include "double.h"

namespace orvacloud::service_double {

namespace {

// The announced file: `name`, `size`, `hash` (text or null), `folderKey`.
struct Announced {
    std::string name;
    long long size = 0;
    // Empty when the client sends no hash or null; the check of the whole file is then skipped.
    std::optional<std::string> hash;
    std::string folder_key;
};

// Shared by the single upload and the chunk initiation, so both refuse the same metadata. The size
// must be a JSON integer: 12 passes, 12.0 and "12" do not. A negative size passes here and is
// refused by the callers' own size checks.
Announced announced(const Json& meta) {
    Announced a;
    const auto name = meta.find("name");
    const auto size = meta.find("size");
    const auto folder = meta.find("folderKey");
    if (name == meta.end() || !name->is_string() || size == meta.end() ||
        !size->is_number_integer() || folder == meta.end() || !folder->is_string()) {
        throw Refusal(400, codes::kBadRequest, "name, size and folderKey are required");
    }
    a.name = name->get<std::string>();
    a.size = size->get<long long>();
    a.folder_key = folder->get<std::string>();
    const auto hash = meta.find("hash");
    // Lower case, so that a client sending upper-case hex digits still matches the computed MD5.
    if (hash != meta.end() && hash->is_string()) a.hash = lowercase(hash->get<std::string>());
    // A hash of another type is refused rather than ignored; ignoring it would silently turn the
    // check off.
    if (hash != meta.end() && !hash->is_string() && !hash->is_null()) {
        throw Refusal(400, codes::kBadRequest, "hash must be text or null");
    }
    return a;
}

void single_upload(Double& d, const httplib::Request& req, httplib::Response& res) {
    const Session s = d.require_signed_in(req);
    if (!req.is_multipart_form_data() || !req.has_file("fileMetadata") || !req.has_file("file")) {
        throw Refusal(400, codes::kBadRequest, "multipart parts fileMetadata and file required");
    }
    // Parsing is told not to throw: broken JSON gives a discarded value, which is no object and so
    // fails the next check.
    const Json meta = Json::parse(req.get_file_value("fileMetadata").content, nullptr, false);
    if (!meta.is_object()) throw Refusal(400, codes::kBadRequest, "fileMetadata is not JSON");
    const Announced a = announced(meta);
    const std::string content = req.get_file_value("file").content;
    // The size is compared before the hash, so a body that was cut short is reported with the size
    // code and not as a wrong MD5.
    if (a.size != static_cast<long long>(content.size())) {
        throw Refusal(400, codes::kFileSize, "size differs from the file sent");
    }
    if (a.hash && *a.hash != Storage::md5_hex(content)) {
        throw Refusal(400, codes::kFileHash, "MD5 of the file does not match its hash");
    }
    // The quota code tells the upload kinds apart: a full drive answers with `kQuotaSingle` here
    // and with `kQuotaChunked` in the chunked transaction.
    Double::json_answer(
        res, 201,
        d.storage().store_file(s.user_id, a.folder_key, a.name, content,
                               req.get_header_value("X-Device-Key"), codes::kQuotaSingle));
}

void chunk_initiate(Double& d, const httplib::Request& req, httplib::Response& res) {
    const Session s = d.require_signed_in(req);
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) throw Refusal(400, codes::kBadRequest, "body is not a JSON object");
    const Announced a = announced(body);
    const auto started = d.storage().initiate(s.user_id, a.name, a.size, a.hash, a.folder_key,
                                              req.get_header_value("X-Device-Key"));
    // The same content is already there under that name: the client gets the finished object with
    // 201 and sends no chunks.
    if (started.complete) return Double::json_answer(res, 201, started.object);
    // The offset is above 0 when an unfinished upload of the same file is taken up again; the
    // client goes on from there.
    Double::json_answer(res, 200,
                        Json{{"offset", started.offset}, {"transactionId", started.transaction}});
}

void chunk_upload(Double& d, const httplib::Request& req, httplib::Response& res) {
    const Session s = d.require_signed_in(req);
    const std::string offset_text = req.get_header_value("X-Offset");
    // -1 stands for missing or unreadable text and for a number with a tail. One check below
    // refuses these together with real negative numbers.
    long long offset = -1;
    try {
        std::size_t used = 0;
        offset = std::stoll(offset_text, &used);
        if (used != offset_text.size()) offset = -1;
    } catch (const std::exception&) {
    }
    if (offset < 0) throw Refusal(400, codes::kBadRequest, "X-Offset must be a whole number");
    // A missing checksum gets the same code as a wrong one, which `Storage::chunk` reports.
    if (!req.has_header("Content-MD5"))
        throw Refusal(400, codes::kChunkHash, "Content-MD5 missing");
    // The status comes from the storage: 200 with the next offset while bytes are missing, 201
    // with the file object after the last chunk.
    auto [status, answer] = d.storage().chunk(s.user_id, req.matches[1], offset,
                                              req.get_header_value("Content-MD5"), req.body);
    Double::json_answer(res, status, answer);
}

}  // namespace

void add_upload_routes(Double& d, httplib::Server& server) {
    d.route_on(Base::upload, server, "POST", "singleUploadAPI", "files/upload",
               [&d](const auto& req, auto& res) { single_upload(d, req, res); });
    d.route_on(Base::upload, server, "POST", "chunkInitiateAPI", "files/chunk/initiate",
               [&d](const auto& req, auto& res) { chunk_initiate(d, req, res); });
    // The last path segment is captured as the transaction id, which the handler reads from
    // `req.matches[1]`.
    d.route_on(
        Base::upload, server, "PUT", "chunkUploadAPI", "files/chunk/upload/([^/]+)",
        [&d](const auto& req, auto& res) { chunk_upload(d, req, res); },
        "files/chunk/upload/{transaction_id}");
}

}  // namespace orvacloud::service_double
