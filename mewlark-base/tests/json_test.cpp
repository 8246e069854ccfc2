/*
 * Pins down how JSON text is parsed, written and read by member. Parsing yields a result that
 * tests false on bad input, and a separate function puts the refusal into words, with an empty
 * string for good input. Both writers sort keys, so their output can be compared byte for byte.
 * The member readers report a missing match through a null pointer or an empty optional.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mewlark/base/json.h"

namespace mewlark {
namespace {

TEST(Json, CompactWriterSortsKeysByBytesAndEscapes) {
  auto v = parse_json(R"({"b":1,"B":2,"a":{"z":true,"_":null},"é":"x\ny\u0001/\"","n":[1.5,-2]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json_compact(*v),
            "{\"B\":2,\"a\":{\"_\":null,\"z\":true},\"b\":1,\"n\":[1.5,-2],"
            "\"\xC3\xA9\":\"x\\ny\\u0001/\\\"\"}");
}

TEST(Json, PrettyWriterUsesTwoSpacesAndNoFinalNewline) {
  auto v = parse_json(R"({"hooks":{"Stop":[]},"a":[1,{}]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json_pretty(*v),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"hooks\": {\n    \"Stop\": []\n  }\n}");
}

TEST(Json, ParseRefusesBadInputWithoutThrowing) {
  EXPECT_FALSE(parse_json("{"));
  EXPECT_FALSE(parse_json("{} x"));
  EXPECT_FALSE(parse_json("{\"a\":1,}"));
  // The reader would stop at a NUL byte as if the text ended there.
  EXPECT_FALSE(parse_json(std::string("{\"a\":1}\0{\"b\":2}", 15)));
  // 200 levels exceed the default limit of 128 named in the error text below; 100 stay within it.
  EXPECT_FALSE(parse_json(std::string(200, '[') + std::string(200, ']')));
  EXPECT_TRUE(parse_json(std::string(100, '[') + std::string(100, ']')));
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(parse_json("\"" + std::string(500, '[') + "\""));
  // Invalid UTF-8 is replaced on output rather than thrown.
  Json bad = std::string("a\xFF");
  EXPECT_EQ(to_json_compact(bad), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, ErrorTextExplainsARefusalInBoundedWords) {
  EXPECT_EQ(json_error_text(std::string(1'000'000, '[')), "nesting deeper than 128 levels");
  EXPECT_EQ(json_error_text("[[[1]]]", 2), "nesting deeper than 2 levels");
  EXPECT_EQ(json_error_text("{\"a\":[1]}"), "");
  // The explicit length of 8 keeps the NUL in the string; the seven characters before it make its
  // offset 7.
  EXPECT_EQ(json_error_text(std::string("{\"a\":1}\0", 8)), "NUL byte at offset 7");
  EXPECT_NE(json_error_text("{} x").find("syntax error"), std::string::npos);
  EXPECT_NE(json_error_text("{\"a\":1,}").find("parse error"), std::string::npos);
  // The parser quotes the token it stopped at; a megabyte of it is cut.
  const std::string huge = json_error_text("\"" + std::string(1'000'000, 'x'));
  EXPECT_NE(huge.find("parse error"), std::string::npos);
  EXPECT_LE(huge.size(), 800u);
  EXPECT_TRUE(huge.ends_with("\xE2\x80\xA6"));
}

TEST(Json, TypedMemberReaders) {
  auto v = *parse_json(R"({"s":"x","i":5,"b":true,"o":{},"a":[],"f":1.5})");
  EXPECT_EQ(*json_text(v, "s"), "x");
  EXPECT_EQ(json_text(v, "i"), nullptr);
  EXPECT_EQ(json_i64(v, "i"), 5);
  // 1.5 is not cut down to 1: a number of the wrong kind counts as no match.
  EXPECT_EQ(json_i64(v, "f"), std::nullopt);
  EXPECT_EQ(json_bool(v, "b"), true);
  EXPECT_NE(json_object_member(v, "o"), nullptr);
  EXPECT_EQ(json_object_member(v, "a"), nullptr);
  EXPECT_NE(json_array_member(v, "a"), nullptr);
  // A value that is not an object has no members, so the reader gives null instead of throwing.
  EXPECT_EQ(json_text(Json::array(), "s"), nullptr);
}

}  // namespace
}  // namespace mewlark
