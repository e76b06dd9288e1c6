// Scripted faults: what POST /faults queues for the next /time requests, and the bodies and
// heads their answers are made of (time_service.cpp plays them on the connection).
#include <exception>
#include <string>

#include "standin.h"

namespace standin {

std::optional<Fault> fault_from_json(const Json& fields, std::string* error) {
    if (!fields.is_object()) {
        *error = "fault must be a JSON object";
        return std::nullopt;
    }
    Fault fault;
    try {
        if (fields.contains("status")) fault.status = fields["status"].get<unsigned>();
        if (fields.contains("body")) fault.body = fields["body"].get<std::string>();
        if (fields.contains("body_bytes")) fault.body_bytes = fields["body_bytes"].get<size_t>();
        if (fields.contains("garbage")) fault.garbage = fields["garbage"].get<bool>();
        if (fields.contains("delay_sec")) fault.delay_sec = fields["delay_sec"].get<double>();
        if (fields.contains("drop")) fault.drop = fields["drop"].get<bool>();
        if (fields.contains("reset_mid_body"))
            fault.reset_mid_body = fields["reset_mid_body"].get<bool>();
        if (fields.contains("hang")) fault.hang = fields["hang"].get<bool>();
        if (fields.contains("count")) fault.count = fields["count"].get<long long>();
    } catch (const std::exception& e) {
        *error = std::string("bad fault member: ") + e.what();
        return std::nullopt;
    }
    if (fault.status && (*fault.status < 100 || *fault.status > 999)) {
        *error = "status must be 100..999";
        return std::nullopt;
    }
    if (fault.count == 0 || fault.count < -1) {
        *error = "count must be positive or -1";
        return std::nullopt;
    }
    if (fault.body_bytes && *fault.body_bytes > 64 * 1024 * 1024) {
        *error = "body_bytes above 64 MiB";
        return std::nullopt;
    }
    return fault;
}

// Takes the fault for the next authorized /time request, if one is queued.
std::optional<Fault> take_fault() {
    std::lock_guard guard(g_state.mutex);
    if (g_state.faults.empty()) return std::nullopt;
    Fault fault = g_state.faults.front();
    if (fault.count > 0 && --g_state.faults.front().count == 0) g_state.faults.pop_front();
    return fault;
}

std::string fault_body(const Fault& fault, unsigned status, const Stamp& stamp) {
    if (fault.body) return *fault.body;
    if (status != 200) return Json{{"error", "scripted fault"}}.dump();
    return make_reading(stamp).dump();
}

void fill_sized_body(const Fault& fault, size_t offset, std::span<char> piece) {
    size_t n = *fault.body_bytes;
    bool raw = fault.garbage || n < 2;
    for (size_t k = 0; k < piece.size(); ++k) {
        size_t i = offset + k;
        if (raw) {
            piece[k] = static_cast<char>("\xff{[\"<\x01"[i % 6]);
        } else {
            piece[k] = i == 0 || i == n - 1 ? '"' : 'x';
        }
    }
}

std::string raw_head(unsigned status, size_t content_length) {
    return "HTTP/1.1 " + std::to_string(status) +
           " Scripted\r\nServer: vorn-standin/1\r\nContent-Type: application/json\r\n"
           "Connection: close\r\nContent-Length: " +
           std::to_string(content_length) + "\r\n\r\n";
}

}  // namespace standin
