// The one-pass transcript line reader against a reference built on the JSON library's own
// parser (full strict parse, last value of a repeated key wins): the two must agree on every
// line, malformed or not.

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mewlark/app/usage/transcript_line.h"
#include "mewlark/base/json.h"
#include "mewlark/base/text.h"

namespace mewlark::usage {
namespace {

// Reference: the JSON library's event parser over the whole line, recording the same members.
class ReferenceReader final : public nlohmann::json_sax<Json> {
 public:
  // Type and timestamp are filled in while events arrive; the token sum is added by
  // reference_record once the whole line has parsed.
  TranscriptRecord record;
  bool too_deep = false;

  // The two pointers passed to value() stand for "this is text" and "this is a count". Both null
  // means a value of some other kind, which still replaces an earlier value of the same key.
  bool null() override { return value(nullptr, nullptr); }
  bool boolean(bool) override { return value(nullptr, nullptr); }
  // The parser sends integers with a minus sign here and the others to number_unsigned, so -5 and
  // -0 both count as 0 tokens.
  bool number_integer(number_integer_t) override {
    static const uint64_t zero = 0;
    return value(nullptr, &zero);
  }
  bool number_unsigned(number_unsigned_t count) override { return value(nullptr, &count); }
  // Also receives integers too large for 64 bits: 18446744073709551616 arrives as a floating-point
  // number and counts as 0, as do 2.5 and 1e2.
  bool number_float(number_float_t, const string_t&) override { return value(nullptr, nullptr); }
  bool string(string_t& text) override { return value(&text, nullptr); }
  bool binary(binary_t&) override { return value(nullptr, nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    key_ = name;
    return true;
  }
  // Returning false makes sax_parse report failure, which reference_record turns into no record.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Unsigned addition wraps around: 18446744073709551615 plus 2 gives 1, and the one-pass reader
  // must arrive at the same sum.
  uint64_t tokens() const {
    uint64_t sum = 0;
    for (uint64_t count : counts_) sum += count;
    return sum;
  }

 private:
  // Says what each open container is. Only the path from the root object through "message" to
  // "usage" gets a name of its own; everything else is Elsewhere, so a "type" in a nested object
  // is ignored.
  enum Place : uint8_t { Elsewhere, Root, Message, Usage };

  void member_value(const std::string* text, const uint64_t* count) {
    // A line holding a bare value, such as "assistant" in quotes, has no enclosing object and so
    // no member to record.
    if (stack_.empty()) return;
    switch (stack_.back()) {
      case Root:
        // The last value wins even if it is of the wrong kind: "type":"assistant" followed by
        // "type":1 leaves an empty type, and a null timestamp removes an earlier one.
        if (key_ == "type") record.type = text ? *text : std::string();
        if (key_ == "timestamp") record.timestamp = text ? std::optional<std::string>(*text) : std::nullopt;
        // A repeated "message" discards the counts of the one before it: 1000 tokens followed by
        // "message":"gone" leaves 0. A repeated "usage" does the same one level down.
        if (key_ == "message") counts_ = {};
        break;
      case Message:
        if (key_ == "usage") counts_ = {};
        break;
      case Usage:
        for (size_t i = 0; i < kTokenKeys.size(); ++i) {
          // Assigns instead of adding, so 1000 followed by 2 under the same key gives 2, and
          // anything that is not a count gives 0.
          if (key_ == kTokenKeys[i]) counts_[i] = count ? *count : 0;
        }
        break;
      case Elsewhere:
        break;
    }
  }
  bool value(const std::string* text, const uint64_t* count) {
    member_value(text, count);
    return true;
  }
  bool open(bool object) {
    // Checked before the push, so exactly kJsonMaxDepth containers may be open at once. The root
    // object counts too: an object around 127 nested arrays makes 128.
    if (stack_.size() >= kJsonMaxDepth) {
      too_deep = true;
      return false;
    }
    Place place = Elsewhere;
    if (stack_.empty()) {
      // A top-level array is valid JSON without members of interest, so it yields an empty record,
      // not a missing one.
      place = object ? Root : Elsewhere;
    } else {
      const Place parent = stack_.back();
      // Must run before the push, while the top of the stack is still the parent. The new
      // container is itself the member's value: an object under "timestamp" clears the timestamp,
      // and a new "message" resets the counts before its own usage is read.
      member_value(nullptr, nullptr);
      // Needs an object under the right key in the right parent. An array under "message" stays
      // Elsewhere, so a usage object inside it is not counted.
      if (object && parent == Root && key_ == "message") place = Message;
      if (object && parent == Message && key_ == "usage") place = Usage;
    }
    stack_.push_back(place);
    return true;
  }
  bool close() {
    // The name is not restored along with the parent, which does no harm: in an object the next
    // value is preceded by its own name, and array elements ignore names.
    stack_.pop_back();
    return true;
  }

  // Positions here index counts_, so both arrays must keep the same length.
  static constexpr std::array<std::string_view, 4> kTokenKeys = {
      "input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"};
  std::vector<Place> stack_;
  std::string key_;
  std::array<uint64_t, 4> counts_{};
};

std::optional<TranscriptRecord> reference_record(std::string_view line) {
  ReferenceReader reader;
  bool parsed = false;
  try {
    // The final true asks for strict parsing: the input must end after the first value, so a
    // second object or trailing text makes the line unreadable.
    parsed = Json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    return std::nullopt;
  }
  if (!parsed || reader.too_deep) return std::nullopt;
  // Summed only now, because a repeated key late in the line can still clear or replace counts.
  reader.record.tokens = reader.tokens();
  return reader.record;
}

std::string describe(const std::optional<TranscriptRecord>& record) {
  // Keeps a rejected line distinct from an accepted one whose record is empty.
  if (!record) return "nothing";
  return "type=" + record->type + " timestamp=" + record->timestamp.value_or("<none>") +
         " tokens=" + std::to_string(record->tokens);
}

void expect_same(std::string_view line) {
  const auto fast = read_transcript_record(line);
  const auto reference = reference_record(line);
  EXPECT_EQ(fast, reference) << "line: " << line << "\n fast: " << describe(fast)
                             << "\n reference: " << describe(reference);
}

// Puts usage ahead of type and timestamp, nests a decoy "type" inside the content, and mixes
// escapes, a surrogate pair and raw non-ASCII letters. Its tokens add up to 4 + 1200 + 20000 + 130
// = 21334.
const std::string kTypical =
    R"({"parentUuid":"6c1f","isSidechain":false,"cwd":"/w","message":{"id":"m1","role":"assistant",)"
    R"("content":[{"type":"text","text":"tab\there \"q\" \\ \u00e9 \ud83d\ude00 ünï"}],"stop_reason":null,)"
    R"("usage":{"input_tokens":4,"cache_creation_input_tokens":1200,"cache_read_input_tokens":20000,)"
    R"("output_tokens":130,"service_tier":"standard"}},"type":"assistant","timestamp":"2025-01-01T12:00:00.000Z"})";

TEST(TranscriptLine, AgreesWithTheReferenceOnTrickyLines) {
  // No expected records are listed: the reference decides for each line, so a new case needs only
  // its text.
  const std::vector<std::string> lines = {
      kTypical,
      "\xEF\xBB\xBF" + kTypical,  // byte-order mark
      "\xEF\xBB\xBF",
      " \t\r" + kTypical + " \r\n ",
      "",
      "   ",
      "not json",
      R"("assistant")",
      R"(["assistant"])",
      R"({"type":"assistant"} {})",
      R"({"type":"assistant",})",
      R"({"type":"assistant" "timestamp":"x"})",
      R"({"type":"assistant","timestamp":"t","message":{"usage":{"input_tokens":5}}}x)",
      R"({"type":"assistant","timestamp":"t","message":{"usage":{"input_tokens":5}})",
      R"({"type":"assistant","timestamp":"t","message":{"usage":{"input_tokens":5}}} // c)",
      // Escaped names and values, odd orders, repeats and members of the wrong kind.
      R"({"\u0074ype":"\u0061ssistant","timest\u0061mp":"2025-01-01T12:00:00Z","mess\u0061ge":{"us\u0061ge":{"input\u005ftokens":7}}})",
      R"({"message":{"usage":{"output_tokens":3}},"timestamp":"t","type":"assistant"})",
      R"({"type":"assistant","type":"user"})",
      R"({"type":"user","type":"assistant","timestamp":"a","timestamp":"b"})",
      R"({"type":"assistant","type":1,"timestamp":"t"})",
      R"({"type":"assistant","timestamp":null})",
      R"({"type":"assistant","timestamp":{"a":"b"}})",
      R"({"type":["assistant"],"timestamp":"t"})",
      R"({"type":"assistant","timestamp":"t","message":{"usage":{"input_tokens":1000}},"message":"gone"})",
      R"({"type":"assistant","timestamp":"t","message":{"usage":{"input_tokens":1000},"usage":[1]}})",
      R"({"type":"assistant","timestamp":"t","message":{"usage":{"input_tokens":1000,"input_tokens":2}}})",
      R"({"type":"assistant","timestamp":"t","message":{"usage":{"input_tokens":{"n":1000},"other":{"input_tokens":5}}}})",
      R"({"type":"assistant","timestamp":"t","usage":{"input_tokens":9},"message":{"x":{"usage":{"input_tokens":9}}}})",
      R"({"type":"assistant","timestamp":"t","message":[{"usage":{"input_tokens":9}}]})",
      R"({"type":"assistant","timestamp":"t","message":{"usage":{"input_tokens":9}},"x":{"type":"user","timestamp":"u"}})",
      // Numbers: negative, fractional, exponent, out of range, malformed.
      R"({"message":{"usage":{"input_tokens":-5,"output_tokens":2.5,"cache_read_input_tokens":11,"cache_creation_input_tokens":-0}}})",
      R"({"message":{"usage":{"input_tokens":18446744073709551615,"output_tokens":2}}})",
      R"({"message":{"usage":{"input_tokens":18446744073709551616,"output_tokens":2}}})",
      R"({"message":{"usage":{"input_tokens":-9223372036854775808,"output_tokens":2}}})",
      R"({"message":{"usage":{"input_tokens":-9223372036854775809,"output_tokens":2}}})",
      R"({"message":{"usage":{"input_tokens":1e2,"output_tokens":1E+2,"cache_read_input_tokens":1e-2}}})",
      R"({"message":{"usage":{"input_tokens":1e400}}})",
      R"({"x":-1e400,"message":{"usage":{"input_tokens":1}}})",
      R"({"x":)" + std::string(400, '9') + R"(,"message":{"usage":{"input_tokens":1}}})",
      R"({"x":)" + std::string(300, '9') + R"(,"message":{"usage":{"input_tokens":1}}})",
      R"({"x":1e-400,"message":{"usage":{"input_tokens":1}}})",
      R"({"message":{"usage":{"input_tokens":01}}})",
      R"({"message":{"usage":{"input_tokens":+1}}})",
      R"({"message":{"usage":{"input_tokens":1.}}})",
      R"({"message":{"usage":{"input_tokens":.5}}})",
      R"({"message":{"usage":{"input_tokens":1e}}})",
      R"({"message":{"usage":{"input_tokens":-}}})",
      R"({"message":{"usage":{"input_tokens":0x10}}})",
      R"({"message":{"usage":{"input_tokens":true,"output_tokens":"5"}}})",
      R"({"a":tru,"type":"assistant"})",
      R"({"a":nul})",
      R"({"a":falsey})",
      // Strings: control characters, escapes, surrogates.
      "{\"type\":\"assistant\",\"x\":\"a\tb\"}",
      "{\"type\":\"assistant\",\"x\":\"a\x01\"}",
      "{\"type\":\"assistant\",\"x\":\"a\x7f\"}",
      std::string("{\"type\":\"assistant\",\"x\":\"a\0b\"}", 28),
      R"({"type":"assistant","x":"\q"})",
      R"({"type":"assistant","x":"\u12"})",
      R"({"type":"assistant","x":"\u12G4"})",
      R"({"type":"assistant","x":"\ud800"})",
      R"({"type":"assistant","x":"\ud800\u0041"})",
      R"({"type":"assistant","x":"\udc00"})",
      R"({"type":"assistant","x":"\ud800\udbff"})",
      R"({"type":"\ud83d\ude00assistant"})",
      R"({"type":"assistant\u0000"})",
      R"({"type":"\/\b\f\n\r\t\"\\"})",
      R"({"type":"assistant","x":"unterminated)",
      R"({"type":"assistant","x":"ends in backslash\)",
      // Non-ASCII outside strings, and in names.
      "{\"type\":\"assistant\",\xC3\xA9:1}",
      "{\"t\xC3\xBFpe\":\"assistant\",\"\xE2\x82\xAC\":\"\xF0\x9F\x98\x80\"}",
      // Depth at and beyond the limit.
      R"({"type":"assistant","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
      R"({"type":"assistant","x":)" + std::string(128, '[') + std::string(128, ']') + "}",
      // Whitespace in every place JSON allows it, and one it does not.
      " {\n\"type\" :\t\"assistant\" , \"message\" : { \"usage\" : { \"input_tokens\" : 3 } } }\r",
      "{\"type\":\"assistant\",\"x\":\v1}",
  };
  for (const auto& line : lines) {
    ASSERT_TRUE(is_valid_utf8(line)) << line;  // the reader is only given UTF-8 lines
    expect_same(line);
  }
}

// Every one-byte change and every cut of a few real-looking lines: whatever breaks the JSON, or
// changes which members are read, must break or change it the same way in both readers.
TEST(TranscriptLine, AgreesWithTheReferenceUnderMutation) {
  const std::vector<std::string> seeds = {
      kTypical,
      R"({"type":"assistant","timestamp":"2025-01-01T12:00:00Z","message":{"usage":{"input_tokens":-12,"output_tokens":3.5e1,"cache_read_input_tokens":90}},"a":[true,false,null,{}]})",
      R"({"\u0074ype":"assistant","message":{"usage":{"output_tokens":7}},"timestamp":"\u0032025"})",
  };
  // The characters that steer a JSON parser: structure, number parts, letters from literals and
  // escapes, whitespace and control bytes. The NUL is appended separately because a string built
  // from a literal stops at the first one.
  const std::string replacements = std::string("\"\\{}[],:0-1e.+ axtnfu\t\r\x01") + '\0';
  for (const auto& seed : seeds) {
    // Runs one step past the last byte so that the final cut is the whole, unchanged seed; the
    // break below then stops before that position is edited.
    for (size_t at = 0; at <= seed.size(); ++at) {
      const std::string cut = seed.substr(0, at);
      // A cut or edit inside a multi-byte letter can leave broken UTF-8, which is outside what the
      // readers are given, so it is skipped.
      if (is_valid_utf8(cut)) expect_same(cut);
      if (at == seed.size()) break;
      std::string removed = seed;
      removed.erase(at, 1);
      if (is_valid_utf8(removed)) expect_same(removed);
      for (char replacement : replacements) {
        std::string changed = seed;
        changed[at] = replacement;
        if (is_valid_utf8(changed)) expect_same(changed);
        std::string inserted = seed;
        // Overwriting loses a byte of the seed while inserting keeps them all, so they break
        // different things. Before the 4 of "input_tokens":4, an inserted 1 gives a valid 14, but
        // an inserted 0 gives 04, which is not JSON.
        inserted.insert(at, 1, replacement);
        if (is_valid_utf8(inserted)) expect_same(inserted);
      }
      if (::testing::Test::HasFailure()) return;  // one divergence is enough to show
    }
  }
}

}  // namespace
}  // namespace mewlark::usage
