/*
 * Checks the JSON reader and the base64 and string writers on fixed texts, without a server: first
 * a reply shaped like the gateway's, then texts that must be refused, then round trips.
 */
#include "array/etcd_json.h"

#include <gtest/gtest.h>

TEST(EtcdJson, ReadsTheGatewaysAnswers) {
  JsonValue v;
  ASSERT_TRUE(ParseJson(
      R"({"header":{"revision":"12"},"kvs":[{"key":"L3YvYQ==","mod_revision":"7","value":"aGk="}],)"
      R"("succeeded":true,"n":-3.5e2,"s":"a\"\\\u00e9\ud83d\ude00\n","z":null})",
      &v));
  EXPECT_EQ(v["header"]["revision"].Int(), 12);  // 64-bit numbers come as strings
  ASSERT_EQ(v["kvs"].items.size(), 1u);
  EXPECT_EQ(v["kvs"].items[0]["mod_revision"].Int(), 7);
  EXPECT_TRUE(v["succeeded"].Bool());
  EXPECT_FALSE(v["absent"].Bool());  // an absent "succeeded" is a failed transaction
  EXPECT_EQ(v["n"].text, "-3.5e2");
  EXPECT_EQ(v["s"].text, "a\"\\\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_FALSE(v["z"].Present());
}

TEST(EtcdJson, RefusesWhatIsNotOneValue) {
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "{\"a\":1} x", "\"open", "tru",
                           "{\"a\":\"\\q\"}"}) {
    JsonValue v;
    EXPECT_FALSE(ParseJson(text, &v)) << text;
  }
  // The brackets balance, so only the depth limit can refuse this text.
  std::string deep(100, '[');
  JsonValue v;
  EXPECT_FALSE(ParseJson(deep + std::string(100, ']'), &v)) << "nesting is bounded";
}

TEST(EtcdJson, Base64RoundTripsEveryLength) {
  std::string bytes;
  // bytes grows by one each round, so lengths 0 to 69 cover all three padding cases.
  for (int n = 0; n < 70; ++n) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(bytes), &back)) << n;
    EXPECT_EQ(back, bytes) << n;
    // The cast wraps modulo 256, which brings in bytes on both sides of 0x80.
    bytes += static_cast<char>(n * 37 + 200);
  }
  EXPECT_EQ(Base64Encode("/v/a"), "L3YvYQ==");
  std::string out;
  EXPECT_FALSE(Base64Decode("L3Y*YQ==", &out));
  EXPECT_FALSE(Base64Decode("L3YvY", &out));
  EXPECT_EQ(JsonString("a\"\x01"), "\"a\\\"\\u0001\"");
}
