// The Prometheus text format 0.0.4, as /metrics writes it: written by hand because the format is
// a few fixed lines per family and the daemon needs no client library for that. A render
// function tells a Sink the exposition (its text, and a value after each sample's head); made
// once with keep_text, the sink keeps the fixed pieces, and at a scrape only the values, so that
// a scrape copies the pieces and formats the values (append_rendered).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vornd/frame/frame.h"

namespace vornd::prometheus {

// A value in the shortest text that reads back the same; whole numbers (counts, and epochs to
// the second) without a fraction or exponent; NaN, +Inf and -Inf as the format spells them.
void append_value(std::string& out, double value);
void append_count(std::string& out, uint64_t value);

// One sample's value: a count, a signed whole number or a double.
using Value = std::variant<uint64_t, int64_t, double>;
void append(std::string& out, const Value& value);

// Takes the exposition as a render function tells it: text, and a value after each sample's head.
// Made once with keep_text, it keeps the fixed pieces; at a scrape, only the values.
struct Sink {
    bool keep_text;
    std::vector<std::string> pieces{1};  // pieces[i] comes before values[i]; one more at the end
    std::vector<Value> values = {};

    void text(std::string_view t) {
        if (keep_text) pieces.back() += t;
    }
    void value(double v) { slot(v); }
    void count(uint64_t n) { slot(n); }
    void integer(int64_t n) { slot(n); }
    void slot(Value v) {
        if (keep_text) {
            pieces.back() += ' ';
            pieces.emplace_back("\n");
        } else {
            values.push_back(v);
        }
    }
};

// A family's # HELP and # TYPE lines.
void family(Sink& out, std::string_view name, std::string_view type, const char* help);
// A sample's name and, when label is given, one label.
void head(Sink& out, std::string_view name, std::string_view label = {},
          std::string_view label_value = {});
// Families of one sample.
void gauge(Sink& out, const char* name, const char* help, double value);
void counter(Sink& out, const char* name, const char* help, uint64_t value);
void counter(Sink& out, const char* name, const char* help, const std::atomic<uint64_t>& value);
// One gauge family that is 1 for the value in force and 0 for the others.
void one_of(Sink& out, const char* name, const char* label, const char* help,
            std::initializer_list<const char*> values, std::string_view in_force);
// A histogram's cumulative buckets, its sum and its count.
void histogram(Sink& out, std::string_view name, const char* help, const Histogram& h);

// Appends what render makes of facts. Its fixed pieces are made once, from facts of the same
// kind at their defaults (a static local: thread-safe on first use); render must tell the same
// text, and as many values, whatever the facts.
template <auto render, class Facts>
void append_rendered(std::string& out, const Facts& facts) {
    static const std::vector<std::string> fixed = [] {
        Sink sink{true};
        render(sink, Facts{});
        return std::move(sink.pieces);
    }();
    Sink sink{false};
    sink.values.reserve(fixed.size());
    render(sink, facts);
    for (size_t i = 0; i < sink.values.size() && i < fixed.size(); ++i) {
        out += fixed[i];
        append(out, sink.values[i]);
    }
    out += fixed.back();
}

}  // namespace vornd::prometheus
