// etcd's streaming answers (the watch): one POST on one endpoint whose answer lasts, cut into its
// newline-ended messages, each checked like any answer of etcd before the sink sees it.
#include <algorithm>
#include <mutex>
#include <string_view>

#include "vornd/fleet/detail.h"

namespace vornd {
namespace {

std::mutex stream_mutex;
size_t stream_endpoint = 0;  // only the watch streams; it moves on when a stream fails

// What the sink of a stream keeps between the pieces of the answer.
struct StreamRead {
    const EtcdMessageSink* sink = nullptr;
    long status = 0;
    std::string line;        // the message so far, bounded
    std::string error_body;  // a non-200 answer's body, bounded
    std::string error;       // why this side ended the stream
    bool stopped = false;    // the sink had enough
};

constexpr size_t kMaxStreamErrorBytes = 4096;

bool only_blanks(const std::string& text) {
    return text.find_first_not_of(" \t\r") == std::string::npos;
}

// Cuts the answer into its newline-ended messages and hands each to the sink; a message that
// is too long or no JSON object ends the stream, as any hostile answer ends an exchange.
bool stream_collect(StreamRead* read, std::string_view chunk, long status) {
    read->status = status;
    if (read->status != 200) {
        size_t room =
            kMaxStreamErrorBytes - std::min(kMaxStreamErrorBytes, read->error_body.size());
        read->error_body.append(chunk.substr(0, room));
        return true;
    }
    while (!chunk.empty()) {
        size_t end = chunk.find('\n');
        std::string_view part = chunk.substr(0, end);
        if (part.size() > kMaxEtcdBodyBytes - read->line.size()) {
            read->error =
                "a stream message longer than " + std::to_string(kMaxEtcdBodyBytes) + " bytes";
            return false;
        }
        read->line.append(part);
        if (end == std::string_view::npos) break;
        chunk.remove_prefix(end + 1);
        if (only_blanks(read->line)) {
            read->line.clear();
            continue;
        }
        std::optional<Json> message = parse_json(read->line, &read->error);
        read->line.clear();
        if (!message || !message->is_object()) {
            if (message) read->error = "a stream message that is not a JSON object";
            read->error = "etcd stream: " + read->error;
            return false;
        }
        if (!(*read->sink)(*message)) {
            read->stopped = true;
            return false;
        }
    }
    return true;
}

}  // namespace

EtcdStreamEnd etcd_stream(std::string_view path, const Json& request, double quiet_sec,
                          const std::function<bool()>& stop, const EtcdMessageSink& sink) {
    EtcdStreamEnd out;
    size_t index = 0;
    {
        std::lock_guard guard(stream_mutex);
        index = stream_endpoint;
    }
    std::string endpoint, token;
    if (!etcd_stream_member(index, &endpoint, &token, &out.error)) {
        if (endpoint.empty()) return out;  // no endpoint at all
        out.error = endpoint + ": " + out.error;
        std::lock_guard guard(stream_mutex);
        stream_endpoint = index + 1;
        return out;
    }
    StreamRead read;
    read.sink = &sink;
    EtcdReply reply = etcd_transport().stream(endpoint, path, json_text(request), token, quiet_sec,
                                              stop, [&read](std::string_view piece, long status) {
                                                  return stream_collect(&read, piece, status);
                                              });
    if (reply.setup_failed) {
        out.error = reply.error;
        return out;
    }
    out.opened = read.status == 200;
    if (read.stopped) return out;
    if (read.status != 0 && read.status != 200) {
        out.error = "HTTP " + std::to_string(read.status);
        std::string message = etcd_error_message(read.error_body);
        if (!message.empty()) out.error += ": " + message;
        if (config.FLEET_USER && etcd_auth_refused(read.status, read.error_body))
            etcd_forget_token(index);
    } else if (!read.error.empty()) {
        out.error = read.error;
    } else if (!reply.answered) {
        out.error = reply.error;
    } else {
        out.error = "etcd ended the stream";
    }
    out.error = endpoint + ": " + out.error;
    std::lock_guard guard(stream_mutex);
    stream_endpoint = index + 1;  // the next stream tries the next endpoint
    return out;
}

}  // namespace vornd
