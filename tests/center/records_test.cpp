/*
 * Pins the JSON text and the decoding rules of the center's records. Text goes through decodeJson
 * into a struct and back out through toJson and writeJSON, often compared literally, because key
 * order, left-out keys and null against an empty list all matter to the result. The remaining
 * tests cover the heartbeat rule, tolerant text lookup, the format of numbers and escapes, and the
 * wording of parse errors. No state is shared: each test builds its values from literals.
 */
#include <gtest/gtest.h>

#include "center/jsoncodec.h"
#include "center/records.h"

namespace kestrune {
namespace {

// Only the empty wrenly_api_key disappears; an empty username or email is still written as "".
// Once set, the key stands between token and account.
TEST(Records, SessionWritesKeysInFieldOrderAndOmitsEmptyWrenlyKey) {
  Session s;
  s.Center = "https://c";
  s.Token = "t";
  s.Account.ID = 7;
  s.Account.Name = "李";
  EXPECT_EQ(
      writeJSON(toJson(s)),
      R"({"center":"https://c","token":"t","account":{"id":7,"name":"李","username":"","email":""}})");
  s.WrenlyAPIKey = "k";
  EXPECT_EQ(
      writeJSON(toJson(s)),
      R"({"center":"https://c","token":"t","wrenly_api_key":"k","account":{"id":7,"name":"李","username":"","email":""}})");
}

TEST(Records, SessionWithoutAccountReadsZeroAccount) {
  Session s;
  // Set beforehand so that the test can tell a reset from a field that was merely left alone:
  // decoding text without an account must bring 99 back to 0.
  s.Account.ID = 99;
  ASSERT_TRUE(decodeJson(R"({"center":"x","token":"y","extra":[1,2]})", s));
  EXPECT_EQ(s.Account.ID, 0);
  EXPECT_EQ(s.Account.Name, "");
  EXPECT_EQ(s.Token, "y");
}

// Zero is a value of its own here: "revoked_at":0 gives an optional that holds 0, and it is
// written back as 0, not null.
TEST(Records, OptionalNullAndAbsentBothReadAsNoValue) {
  struct Case {
    const char* json;
    std::optional<int64_t> revoked;
  } cases[] = {
      {R"({"id":1,"revoked_at":null})", std::nullopt},
      {R"({"id":1})", std::nullopt},
      {R"({"id":1,"revoked_at":0})", 0},
      {R"({"id":1,"revoked_at":1700000000})", 1700000000},
  };
  for (const auto& c : cases) {
    Key k;
    ASSERT_TRUE(decodeJson(c.json, k)) << c.json;
    EXPECT_EQ(k.RevokedAt, c.revoked) << c.json;
    // No value is written back as null, a value as the number.
    Json back = toJson(k);
    if (c.revoked) {
      EXPECT_EQ(back["revoked_at"], *c.revoked);
    } else {
      EXPECT_TRUE(back["revoked_at"].is_null());
    }
  }
}

// A missing list and a null one are both written as null, while [] stays []. The field therefore
// has to remember more than its elements, since it has none in any of these cases.
TEST(Records, ListsRememberNullVersusEmpty) {
  struct Case {
    const char* in;
    const char* nodesOut;
  } cases[] = {
      {R"({})", "null"},
      {R"({"nodes":null})", "null"},
      {R"({"nodes":[]})", "[]"},
  };
  for (const auto& c : cases) {
    PublicInfo p;
    ASSERT_TRUE(decodeJson(c.in, p));
    EXPECT_EQ(writeJSON(toJson(p)["nodes"]), c.nodesOut) << c.in;
  }
}

TEST(Records, NodeRoundTripKeepsFieldOrderAndIgnoresUnknownKeys) {
  const char* in =
      R"({"zzz":1,"stopped":true,"node_id":"n1","state_detail":{"phase":"download","progress":42,"target":{"a":[1]}},"disk_free_gib":12.5,"ram_gib":31.25})";
  Node n;
  ASSERT_TRUE(decodeJson(in, n));
  EXPECT_EQ(n.NodeID, "n1");
  ASSERT_TRUE(n.StateDetail);
  EXPECT_EQ(n.StateDetail->Progress, 42);
  EXPECT_EQ(n.StateDetail->Target["a"][0], 1);
  EXPECT_EQ(n.DiskFreeGiB, 12.5);
  std::string out = writeJSON(toJson(n));
  // Position 1 is right after the opening brace, so node_id comes first although the input had it
  // third.
  EXPECT_EQ(out.find("\"node_id\""), 1u);
  EXPECT_EQ(out.find("zzz"), std::string::npos);
  EXPECT_LT(out.find("\"state_detail\""), out.find("\"model_version\""));
  EXPECT_NE(out.find(R"("ram_gib":31.25)"), std::string::npos);
  EXPECT_NE(out.find(R"("stopped":true)"), std::string::npos);
}

TEST(Records, WrongTypesAreErrorsButDecodingContinues) {
  Node n;
  // The bad gpu_mem_mib comes before name in the text, yet name is still filled in. A failed
  // decode can thus leave the record partly updated, and the error names the field.
  auto st = decodeJson(R"({"gpu_mem_mib":"lots","name":"keep"})", n);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().msg.find("gpu_mem_mib"), std::string::npos);
  EXPECT_EQ(n.Name, "keep");
  // A fraction does not fit the integer field and an array is not a record, but a bare null is
  // accepted.
  EXPECT_FALSE(decodeJson(R"({"context":1.5})", n));
  EXPECT_FALSE(decodeJson(R"([1,2])", n));
  EXPECT_TRUE(decodeJson("null", n));
}

// The limit is inclusive: a heartbeat 90 seconds old still counts, one of 91 does not. One 30
// seconds in the future counts too, as when the node's clock runs ahead. Stopped outweighs a fresh
// heartbeat, and zero or negative times mean not alive.
TEST(Records, AliveAtTheNinetySecondEdge) {
  const int64_t now = 1'700'000'000;
  struct Case {
    int64_t hb;
    bool stopped;
    bool alive;
  } cases[] = {
      {now - 90, false, true}, {now - 91, false, false}, {now + 30, false, true},
      {now, true, false},      {0, false, false},        {-5, false, false},
  };
  for (const auto& c : cases) {
    Node n;
    n.LastHeartbeat = c.hb;
    n.Stopped = c.stopped;
    EXPECT_EQ(Alive(n, now), c.alive) << c.hb << " stopped=" << c.stopped;
  }
}

// Nothing is converted: a number, a null, an array, a missing key and a root that is no object all
// read as empty text.
TEST(Records, StrOfReadsOnlyTexts) {
  Json acc = Json::parse(R"({"name":"李","id":7,"email":null,"username":["x"]})");
  EXPECT_EQ(strOf(acc, "name"), "李");
  EXPECT_EQ(strOf(acc, "id"), "");
  EXPECT_EQ(strOf(acc, "email"), "");
  EXPECT_EQ(strOf(acc, "username"), "");
  EXPECT_EQ(strOf(acc, "missing"), "");
  EXPECT_EQ(strOf(Json(), "name"), "");
}

// Whole doubles lose their fraction, so 3.0 is written as 3. Very large and very small numbers
// switch to an exponent without zero padding: 1e-7 keeps it, while -0.000001 is written out in
// full.
TEST(WireWriter, NumbersAndEscapesLikeTheCentersPeers) {
  struct Case {
    Json in;
    const char* out;
  } cases[] = {
      {Json(3.0), "3"},
      {Json(0.5), "0.5"},
      {Json(1e21), "1e+21"},
      {Json(1e-7), "1e-7"},
      {Json(123456789.0), "123456789"},
      {Json(-0.000001), "-0.000001"},
      {Json("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {Json("行\n\t\"\\"), R"("行\n\t\"\\")"},
      {Json(std::string("\x01", 1)), R"("\u0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeJSON(c.in), c.out) << c.in.dump();
  EXPECT_EQ(writeJSON(Json("<"), false), "\"<\"");
  // Filled containers put each element on its own line, but an empty object stays {} on one line.
  EXPECT_EQ(writeJSONIndent(Json::parse(R"({"a":[1,{}],"b":{}})"), 2),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {}\n}");
}

TEST(WireWriter, ParseErrorsReadClearly) {
  // A wrong first character is named in the message, while text that is cut off and text that is
  // empty share the same one.
  EXPECT_EQ(parseJson("<html>").error().msg,
            "invalid character '<' looking for beginning of value");
  EXPECT_EQ(parseJson("{\"a\":").error().msg, "unexpected end of JSON input");
  EXPECT_EQ(parseJson("").error().msg, "unexpected end of JSON input");
}

TEST(JsonCodec, ValueTextOfLooseValues) {
  // The object has k before a, but its text comes out sorted by key as map[a:1 k:2]. A null
  // pointer reads the same as a JSON null.
  Json j =
      Json::parse(R"({"s":"x","n":7,"f":1.5,"b":true,"z":null,"a":[1,"y"],"o":{"k":2,"a":1}})");
  struct Case {
    const char* key;
    const char* out;
  } cases[] = {{"s", "x"},     {"n", "7"},     {"f", "1.5"},         {"b", "true"},
               {"z", "<nil>"}, {"a", "[1 y]"}, {"o", "map[a:1 k:2]"}};
  for (const auto& c : cases) EXPECT_EQ(valueText(&j[c.key]), c.out) << c.key;
  EXPECT_EQ(valueText(nullptr), "<nil>");
}

}  // namespace
}  // namespace kestrune
