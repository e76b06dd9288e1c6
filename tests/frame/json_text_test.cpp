// The file text form of JSON values, bounded parsing, and empty values.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

// ---------------------------------------------------------------------------------------------
// Doubles: the shortest digits that read back to the same value, in the layout of 30.0 / 1e-05.

struct DoubleTextCase {
    // A double and the exact text it must be written as.
    double value;
    const char* text;
};

TEST(JsonText, DoublesUseShortestDigitsWithPointOrExponent) {
    const DoubleTextCase cases[] = {
        {30.0, "30.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0001, "0.0001"},  // the smallest magnitude still written without exponent
        {0.00012345, "0.00012345"},
        {9.9999e-05, "9.9999e-05"},
        {1e-05, "1e-05"},
        {1.5e-07, "1.5e-07"},
        {5e-324, "5e-324"},
        {123456789.123, "123456789.123"},
        {1700000000.123456, "1700000000.123456"},
        {1000000000000000.0, "1000000000000000.0"},  // 1e15: still fixed
        {9999999999999998.0, "9999999999999998.0"},
        {1234567890123456.7, "1234567890123456.8"},
        {1e16, "1e+16"},  // from here an exponent
        {1.5e16, "1.5e+16"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-30.0, "-30.0"},
        {-2.5, "-2.5"},
        {-1e-05, "-1e-05"},
        {-1e22, "-1e+22"},
        {-123456789.123, "-123456789.123"},
    };
    // Each case is checked three ways: through json_text, through append_json_double, and by
    // reading the text back with strtod.
    for (const DoubleTextCase& c : cases) {
        EXPECT_EQ(json_text(Json(c.value)), c.text) << "value " << c.value;
        std::string appended = "x";
        // append_json_double adds to what is already there, so the "x" prefix must still lead the
        // result.
        append_json_double(appended, c.value);
        EXPECT_EQ(appended, std::string("x") + c.text);
        // The text reads back to the very same double.
        EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << c.text;
    }
}

// Infinity of either sign and NaN all come out as the JSON literal null.
TEST(JsonText, NonFiniteDoublesAreWrittenAsNull) {
    for (double v :
         {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN()}) {
        std::string out;
        append_json_double(out, v);
        EXPECT_EQ(out, "null");
    }
}

TEST(JsonText, IntegersStayIntegersAndDoublesStayDoubles) {
    EXPECT_EQ(json_text(Json(30)), "30");
    EXPECT_EQ(json_text(Json(30.0)), "30.0");
    EXPECT_EQ(json_text(Json(-7)), "-7");
    EXPECT_EQ(json_text(Json(0)), "0");
    // The extremes of int64 and uint64 print with all their digits, with no change to floating
    // point.
    EXPECT_EQ(json_text(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(json_text(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");

    // The distinction survives a parse: what came in as 30 goes out as 30, 30.0 as 30.0.
    std::string error;
    // 1e2 parses as a double, so it comes back as "100.0". -0 parses as an integer, so it comes
    // back as "0" and loses its sign. Member order is kept, with ", " and ": " as separators.
    auto parsed = parse_json(R"({"used": 30, "limit": 30.0, "big": 1e2, "neg": -0})", &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(json_text(*parsed), R"({"used": 30, "limit": 30.0, "big": 100.0, "neg": 0})");
}

TEST(JsonText, LiteralsAndNull) {
    EXPECT_EQ(json_text(Json(nullptr)), "null");
    // A default-constructed Json is null.
    EXPECT_EQ(json_text(Json()), "null");
    EXPECT_EQ(json_text(Json(true)), "true");
    EXPECT_EQ(json_text(Json(false)), "false");
}

// ---------------------------------------------------------------------------------------------
// Strings

struct StringCase {
    std::string input;
    std::string text;  // without the surrounding quotes
};

TEST(JsonText, StringsEscapeOnlyWhatJsonRequires) {
    const std::string fffd = "\xEF\xBF\xBD";
    const StringCase cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"a/b", "a/b"},  // the solidus is left alone
        {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
        {"\x01", "\\u0001"},
        {"\x1f", "\\u001f"},
        {"\x1b[0m", "\\u001b[0m"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"\x7f", "\x7f"},                          // DEL is no control character for JSON
        {"caf\xC3\xA9", "caf\xC3\xA9"},            // é as itself
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // 😀 as itself
        {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},      // €
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last one
        // Bytes that are not UTF-8: each byte that starts no valid sequence becomes U+FFFD.
        {"\xFF", fffd},
        {"a\x80z", "a" + fffd + "z"},                                // stray continuation byte
        {"a\xC3", "a" + fffd},                                       // cut off at the end
        {"\xC3(", fffd + "("},                                       // cut off by ASCII
        {"\xE2\x82z", fffd + fffd + "z"},                            // three-byte lead cut short
        {"\xC0\x80", fffd + fffd},                                   // overlong NUL
        {"\xE0\x80\xAF", fffd + fffd + fffd},                        // overlong solidus
        {"\xED\xA0\x80", fffd + fffd + fffd},                        // UTF-16 surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},             // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},  // five-byte form
        {"ok\xFE\"", "ok" + fffd + "\\\""},
    };
    // The free function and json_text of a string value must produce identical quoted text.
    for (const StringCase& c : cases) {
        std::string expected = "\"" + c.text + "\"";
        std::string out;
        append_json_string(out, c.input);
        EXPECT_EQ(out, expected) << "input bytes: " << ::testing::PrintToString(c.input);
        EXPECT_EQ(json_text(Json(c.input)), expected);
    }
}

// Written strings, including ones with NUL and DEL, must parse back to exactly the original bytes.
TEST(JsonText, WrittenStringsParseBackToTheirText) {
    const std::string inputs[] = {"say \"hi\"\n", std::string("\0\x01\x1f\x7f", 4),
                                  "caf\xC3\xA9 \xF0\x9F\x98\x80", "tab\tback\\"};
    for (const std::string& input : inputs) {
        std::string error;
        auto parsed = parse_json(json_text(Json(input)), &error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(parsed->get<std::string>(), input);
    }
}

// ---------------------------------------------------------------------------------------------
// Arrays and objects

TEST(JsonText, ContainersUseCommaBlankAndColonBlankAndKeepMemberOrder) {
    // The expected text puts "zeta" before "alpha", so objects keep the order members were added
    // in, not sorted order.
    Json value = Json::object();
    value["zeta"] = 1;
    value["alpha"] = Json::array({1, 2.5, "x", nullptr, true, false, Json::object()});
    value["mid"] = Json::object({{"inner", Json::array()}, {"a\"b", -0.5}});
    EXPECT_EQ(json_text(value), R"({"zeta": 1, "alpha": [1, 2.5, "x", null, true, false, {}], )"
                                R"("mid": {"inner": [], "a\"b": -0.5}})");
    EXPECT_EQ(json_text(Json::object()), "{}");
    EXPECT_EQ(json_text(Json::array()), "[]");
    EXPECT_EQ(json_text(Json::array({Json::array({Json::array()})})), "[[[]]]");

    // append_json_text appends after the existing "prefix " instead of replacing it.
    std::string out = "prefix ";
    append_json_text(out, Json::array({1}));
    EXPECT_EQ(out, "prefix [1]");
}

TEST(JsonText, ParsedMemberOrderSurvivesRewriting) {
    std::string error;
    // The spacing of the input is dropped and the output is spaced in the file form, with member
    // order kept at every level.
    auto parsed = parse_json(R"( {"z":1,"b":{"y":[1,{"k":"v"}],"a":null},"a":"é"} )", &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(json_text(*parsed), R"({"z": 1, "b": {"y": [1, {"k": "v"}], "a": null}, "a": "é"})");
}

// ---------------------------------------------------------------------------------------------
// JsonObjectText: objects built member by member

struct MemberCase {
    const char* name;
    // Each add function writes its member under the key "k", so only the value text differs
    // between cases.
    void (*add)(JsonObjectText& out);  // adds the member "k"
    const char* value_text;
};

TEST(JsonObjectText, WritesEachKindOfMemberInTheFileTextForm) {
    // add_value_text inserts its text unchanged, and the optional adders write null for nullopt.
    const MemberCase cases[] = {
        {"text", [](JsonObjectText& o) { o.add_text("k", "é\t\"q\"\x01"); }, R"("é\t\"q\"\u0001")"},
        {"integer", [](JsonObjectText& o) { o.add_integer("k", -5); }, "-5"},
        {"largest integer",
         [](JsonObjectText& o) { o.add_integer("k", std::numeric_limits<int64_t>::max()); },
         "9223372036854775807"},
        {"smallest integer",
         [](JsonObjectText& o) { o.add_integer("k", std::numeric_limits<int64_t>::min()); },
         "-9223372036854775808"},
        {"whole double", [](JsonObjectText& o) { o.add_double("k", 30.0); }, "30.0"},
        {"small double", [](JsonObjectText& o) { o.add_double("k", 1e-05); }, "1e-05"},
        {"large double", [](JsonObjectText& o) { o.add_double("k", 1e16); }, "1e+16"},
        {"non-finite double", [](JsonObjectText& o) { o.add_double("k", std::nan("")); }, "null"},
        {"true", [](JsonObjectText& o) { o.add_bool("k", true); }, "true"},
        {"false", [](JsonObjectText& o) { o.add_bool("k", false); }, "false"},
        {"value",
         [](JsonObjectText& o) {
             o.add_value("k", Json::object({{"b", Json::array({1, 2.0})}}));
         },
         R"({"b": [1, 2.0]})"},
        {"null value", [](JsonObjectText& o) { o.add_value("k", Json()); }, "null"},
        {"value text", [](JsonObjectText& o) { o.add_value_text("k", "[1, {}]"); }, "[1, {}]"},
        {"optional text", [](JsonObjectText& o) { o.add_optional_text("k", "x"); }, R"("x")"},
        {"absent text", [](JsonObjectText& o) { o.add_optional_text("k", std::nullopt); }, "null"},
        {"optional double", [](JsonObjectText& o) { o.add_optional_double("k", 2.0); }, "2.0"},
        {"absent double", [](JsonObjectText& o) { o.add_optional_double("k", std::nullopt); },
         "null"},
    };
    // Each case gets a new builder, so finish() wraps exactly one member in braces.
    for (const MemberCase& c : cases) {
        JsonObjectText out;
        c.add(out);
        EXPECT_EQ(out.finish(), std::string("{\"k\": ") + c.value_text + "}") << c.name;
    }
}

// An object built member by member and the same object as a tree give the same bytes.
TEST(JsonObjectText, AgreesWithTheTextOfTheSameTree) {
    JsonObjectText out;
    out.add_text("a\"b", "ü");
    out.add_integer("n", 7);
    out.add_double("d", 0.1 + 0.2);
    out.add_bool("yes", true);
    out.add_value("tree", Json::array({Json::object({{"x", nullptr}}), -0.5}));
    out.add_optional_double("none", std::nullopt);
    Json tree = Json::object({{"a\"b", "ü"},
                              {"n", 7},
                              {"d", 0.1 + 0.2},
                              {"yes", true},
                              {"tree", Json::array({Json::object({{"x", nullptr}}), -0.5})},
                              {"none", nullptr}});
    // The builder output and json_text of the equal tree must match byte for byte, including the
    // escaped key and the 17-digit double.
    EXPECT_EQ(out.finish(), json_text(tree));
    // A builder with no members finishes as "{}".
    EXPECT_EQ(JsonObjectText().finish(), "{}");
}

// Members handed over for splicing make, put in after another object's "{", the text of one
// object holding both sets of members.
TEST(JsonObjectText, MembersForSplicingGoInAfterTheBraceOfAnother) {
    // With no members, the result is empty. Otherwise every member, the last one included, is
    // followed by ", ", so the text can go before another object's own members.
    EXPECT_EQ(JsonObjectText().finish_as_members(), "");
    JsonObjectText spliced;
    spliced.add_integer("a", 1);
    spliced.add_text("b", "x");
    std::string members = spliced.finish_as_members();
    EXPECT_EQ(members, R"("a": 1, "b": "x", )");

    JsonObjectText own;
    own.add_bool("c", false);
    std::string text = own.finish();
    // Inserting at position 1, just after the "{", puts the spliced members before "c", matching
    // the order of the tree.
    text.insert(1, members);
    EXPECT_EQ(text, json_text(Json::object({{"a", 1}, {"b", "x"}, {"c", false}})));
}

// ---------------------------------------------------------------------------------------------
// parse_json

std::string nested_arrays(int depth) {
    // The result has nesting depth equal to depth: that many '[' followed by that many ']'.
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

// Wraps inner in a prefix and suffix (string building that GCC's -Wrestrict does not misread).
std::string wrapped(std::string_view prefix, const std::string& inner, std::string_view suffix) {
    std::string text(prefix);
    text += inner;
    text += suffix;
    return text;
}

// Builds depth objects, each holding the next under key "a", with 1 innermost, so the nesting
// depth equals depth.
std::string nested_objects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\": ";
    text += "1";
    text.append(static_cast<size_t>(depth), '}');
    return text;
}

TEST(ParseJson, RefusesAByteOrderMark) {
    std::string error;
    EXPECT_FALSE(parse_json("\xEF\xBB\xBF{\"a\": 1}", &error).has_value());
    EXPECT_NE(error.find("byte order mark"), std::string::npos) << error;
}

// Even for a 100000-digit input, the error description stays at 200 characters or fewer.
TEST(ParseJson, KeepsErrorDescriptionsShort) {
    std::string error;
    EXPECT_FALSE(parse_json("[" + std::string(100000, '1') + "x]", &error).has_value());
    EXPECT_FALSE(error.empty());
    EXPECT_LE(error.size(), 200u);
}

// Nesting exactly at kMaxJsonDepth is accepted for both arrays and objects.
TEST(ParseJson, AcceptsNestingUpToTheLimit) {
    std::string error;
    EXPECT_TRUE(parse_json(nested_arrays(kMaxJsonDepth), &error)) << error;
    EXPECT_TRUE(parse_json(nested_objects(kMaxJsonDepth), &error)) << error;
}

TEST(ParseJson, RefusesNestingPastTheLimitWithADescription) {
    // The cases are: one past the limit for each kind, far past it, a million unclosed brackets,
    // and limit-deep objects inside one extra array. Each error must mention the limit.
    for (const std::string& text :
         {nested_arrays(kMaxJsonDepth + 1), nested_objects(kMaxJsonDepth + 1),
          nested_arrays(100000), std::string(1000000, '['),
          wrapped("[", nested_objects(kMaxJsonDepth), "]")}) {
        std::string error;
        EXPECT_FALSE(parse_json(text, &error));
        EXPECT_NE(error.find(std::to_string(kMaxJsonDepth)), std::string::npos) << error;
    }
}

TEST(ParseJson, BracketsInsideStringsAreNotCounted) {
    // 2000 brackets inside strings do not count toward depth, in values and in keys alike.
    const std::string many(2000, '[');
    std::string error;
    EXPECT_TRUE(parse_json("[\"" + many + "\"]", &error)) << error;
    EXPECT_TRUE(parse_json("{\"" + many + "\": \"" + std::string(2000, '{') + "\"}", &error))
        << error;
    // An escaped quote does not end the string ...
    EXPECT_TRUE(parse_json("[\"\\\"" + many + "\"]", &error)) << error;
    // ... but an escaped backslash before the quote does, so what follows counts again.
    std::string after_backslash = wrapped("[\"\\\\\", ", nested_arrays(kMaxJsonDepth), "]");
    EXPECT_FALSE(parse_json(after_backslash, &error));
    EXPECT_NE(error.find(std::to_string(kMaxJsonDepth)), std::string::npos) << error;
}

TEST(ParseJson, RefusesTextThatIsNotJsonWithADescription) {
    // Refused inputs include empty and blank text, unclosed and trailing-comma containers, a
    // missing colon, trailing content, a leading zero, single quotes, two top-level values and
    // NaN.
    for (const char* text : {"", "   ", "{", "[1,]", "{\"a\" 1}", "{} x", "nul", "'a'",
                             "{\"a\": 01}", "\"unterminated", "[1] [2]", "NaN"}) {
        std::string error;
        EXPECT_FALSE(parse_json(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// Any JSON value may be the top level, and white space around it is ignored.
TEST(ParseJson, AcceptsAnyJsonValueWithSurroundingWhiteSpace) {
    std::string error;
    auto object = parse_json(" \n{\"a\": [1, 2]}\t\n", &error);
    ASSERT_TRUE(object) << error;
    EXPECT_TRUE(object->is_object());
    auto array = parse_json("[]", &error);
    ASSERT_TRUE(array) << error;
    EXPECT_TRUE(array->is_array());
    auto number = parse_json("12", &error);
    ASSERT_TRUE(number) << error;
    EXPECT_TRUE(number->is_number_integer());
}

// ---------------------------------------------------------------------------------------------
// is_empty_value

struct EmptyCase {
    // A JSON text and whether is_empty_value must call its value empty.
    const char* json;
    bool empty;
};

// Empty means null, false, zero of either sign as an integer or a double, and an empty string,
// array or object. The string "0", 1e-300 and containers that hold only empty values are not
// empty.
TEST(IsEmptyValue, NullFalseZeroAndEmptyContainersAreEmpty) {
    const EmptyCase cases[] = {
        {"null", true},
        {"false", true},
        {"0", true},
        {"0.0", true},
        {"-0.0", true},
        {"-0", true},
        {"\"\"", true},
        {"[]", true},
        {"{}", true},
        {"true", false},
        {"1", false},
        {"-1", false},
        {"0.5", false},
        {"1e-300", false},
        {"\" \"", false},
        {"\"0\"", false},
        {"\"false\"", false},
        {"[0]", false},
        {"[null]", false},
        {"{\"a\": null}", false},
        {"18446744073709551615", false},
    };
    for (const EmptyCase& c : cases) {
        std::string error;
        auto value = parse_json(c.json, &error);
        ASSERT_TRUE(value) << c.json << ": " << error;
        EXPECT_EQ(is_empty_value(*value), c.empty) << c.json;
    }
    // An unsigned zero and a default-constructed null are also empty when built directly instead
    // of parsed.
    EXPECT_TRUE(is_empty_value(Json(0u)));
    EXPECT_TRUE(is_empty_value(Json()));
}

}  // namespace
}  // namespace vornd
