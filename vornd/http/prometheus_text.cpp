// The Prometheus text format's writer: values, families and samples (prometheus_text.h).
#include "vornd/http/prometheus_text.h"

#include <charconv>
#include <cmath>
#include <iterator>

namespace vornd::prometheus {

// NaN and the infinities take the spellings the format reads. A whole value under 9e15 converts to
// int64 exactly and is written as an integer, so 1700000000.0 gives "1700000000". Any other value
// takes to_chars' shortest text that reads back as the same double.
void append_value(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    char text[64];
    std::to_chars_result done;
    if (value == std::trunc(value) && std::fabs(value) < 9.0e15) {
        done = std::to_chars(text, text + sizeof text, static_cast<int64_t>(value));
    } else {
        done = std::to_chars(text, text + sizeof text, value);
    }
    out.append(text, done.ptr);
}

// 24 characters hold the 20 digits of the largest uint64_t.
void append_count(std::string& out, uint64_t value) {
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void append(std::string& out, const Value& value) {
    if (const auto* count = std::get_if<uint64_t>(&value)) {
        append_count(out, *count);
    } else if (const auto* number = std::get_if<int64_t>(&value)) {
        char text[24];
        out.append(text, std::to_chars(text, text + sizeof text, *number).ptr);
    } else {
        append_value(out, std::get<double>(value));
    }
}

// Writes the HELP and TYPE lines only when the sink keeps text; otherwise it writes nothing, since
// a family's head carries no value.
void family(Sink& out, std::string_view name, std::string_view type, const char* help) {
    if (!out.keep_text) return;
    out.text("# HELP ");
    out.text(name);
    out.text(" ");
    out.text(help);
    out.text("\n# TYPE ");
    out.text(name);
    out.text(" ");
    out.text(type);
    out.text("\n");
}

// Writes the sample's name, and with a label its braces too, so head(out, "a", "outcome", "ok")
// gives a{outcome="ok"}. An empty label writes the name alone.
void head(Sink& out, std::string_view name, std::string_view label, std::string_view label_value) {
    if (!out.keep_text) return;
    out.text(name);
    if (label.empty()) return;
    out.text("{");
    out.text(label);
    out.text("=\"");
    out.text(label_value);
    out.text("\"}");
}

void gauge(Sink& out, const char* name, const char* help, double value) {
    family(out, name, "gauge", help);
    head(out, name);
    out.value(value);
}

void counter(Sink& out, const char* name, const char* help, uint64_t value) {
    family(out, name, "counter", help);
    head(out, name);
    out.count(value);
}

void counter(Sink& out, const char* name, const char* help, const std::atomic<uint64_t>& value) {
    counter(out, name, help, value.load(std::memory_order_relaxed));
}

// Writes one sample per listed value, 1 where it equals in_force and 0 elsewhere; an in_force
// outside the list leaves every sample at 0.
void one_of(Sink& out, const char* name, const char* label, const char* help,
            std::initializer_list<const char*> values, std::string_view in_force) {
    family(out, name, "gauge", help);
    for (const char* value : values) {
        head(out, name, label, value);
        out.count(in_force == value ? 1 : 0);
    }
}

void histogram(Sink& out, std::string_view name, const char* help, const Histogram& h) {
    family(out, name, "histogram", help);
    uint64_t cumulative = 0;
    // Each bucket line carries the running total, so bucket counts 3, 5, 0 are written as 3, 8, 8.
    // The index past kHistogramBounds is the +Inf bucket.
    for (size_t i = 0; i < kHistogramBuckets; ++i) {
        cumulative += h.buckets[i].load(std::memory_order_relaxed);
        if (out.keep_text) {
            out.text(name);
            out.text("_bucket{le=\"");
            if (i < std::size(kHistogramBounds)) {
                // "0.0005", never "5e-04".
                char text[32];
                auto done = std::to_chars(text, text + sizeof text, kHistogramBounds[i],
                                          std::chars_format::fixed);
                out.text(std::string_view(text, static_cast<size_t>(done.ptr - text)));
            } else {
                out.text("+Inf");
            }
            out.text("\"}");
        }
        out.count(cumulative);
    }
    out.text(name);
    out.text("_sum");
    out.value(h.sum.load(std::memory_order_relaxed));
    // The count is the +Inf bucket's, so that the three never disagree within one scrape.
    out.text(name);
    out.text("_count");
    out.count(cumulative);
}

}  // namespace vornd::prometheus
