#include "util/json_record.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/json_obfuscate.h"

namespace veltrane::json {
namespace {

// Small records shaped like the controller's messages.
struct Header {
  std::string Cmd, MsgId, Token;
  std::int64_t Status = 0;
  std::string Text;
  static void JsonFields(Fields<Header>& f) {
    f.field("cmd", &Header::Cmd)
        .field("msgid", &Header::MsgId)
        .field("token", &Header::Token, kOmitEmpty)
        .field("status", &Header::Status, kOmitEmpty)
        .field("text", &Header::Text, kOmitEmpty);
  }
};

struct App {
  std::string Name, Service;
  static void JsonFields(Fields<App>& f) {
    f.field("name", &App::Name, kOmitEmpty).field("service", &App::Service, kOmitEmpty);
  }
};

// Its own "token" hides the header's.
struct Reply : Header {
  std::string Token;
  bool Flag = false;
  static void JsonFields(Fields<Reply>& f) {
    f.embed<Header>().field("token", &Reply::Token, kOmitEmpty).field("flag", &Reply::Flag, kOmitEmpty);
  }
};

struct Everything : Header {
  App Nested;
  std::vector<std::string> Names;
  std::optional<std::vector<std::string>> MaybeNames;
  std::vector<std::shared_ptr<App>> Apps;
  std::shared_ptr<App> Ref;
  std::uint64_t Big = 0;
  double Ratio = 0;
  std::vector<std::vector<App>> Groups;
  std::int32_t Small = 0;
  std::uint8_t Byte = 0;
  static void JsonFields(Fields<Everything>& f) {
    f.embed<Header>()
        .field("nested", &Everything::Nested)
        .field("names", &Everything::Names)
        .field("maybe_names", &Everything::MaybeNames)
        .field("apps", &Everything::Apps, kOmitEmpty)
        .field("ref", &Everything::Ref)
        .field("big", &Everything::Big)
        .field("ratio", &Everything::Ratio, kOmitEmpty)
        .field("groups", &Everything::Groups, kOmitEmpty)
        .field("small", &Everything::Small, kOmitEmpty)
        .field("byte", &Everything::Byte, kOmitEmpty);
  }
};

struct Composed {
  Header H;
  std::string Extra;
  static void JsonFields(Fields<Composed>& f) { f.embed(&Composed::H).field("extra", &Composed::Extra); }
};

TEST(JsonRecord, EncodesInDeclaredOrderWithNullsForAbsentValues) {
  Everything e;
  e.Cmd = "X";
  EXPECT_EQ(Encode(e),
            R"({"cmd":"X","msgid":"","nested":{},"names":null,"maybe_names":null,"ref":null,"big":0})");
}

TEST(JsonRecord, EncodesEveryKindOfValue) {
  Everything e;
  e.Cmd = "X";
  e.MsgId = "MSG-1";
  e.Status = -3;
  e.Nested.Name = "n";
  e.Names = {"a", "b"};
  e.MaybeNames.emplace();  // present but empty
  e.Apps = {std::make_shared<App>(App{"a1", ""}), nullptr};
  e.Ref = std::make_shared<App>();
  e.Big = std::numeric_limits<std::uint64_t>::max();
  e.Ratio = 0.5;
  e.Groups = {{App{"g", "s"}}, {}};
  e.Small = -7;
  e.Byte = 255;
  EXPECT_EQ(Encode(e),
            R"({"cmd":"X","msgid":"MSG-1","status":-3,"nested":{"name":"n"},"names":["a","b"],)"
            R"("maybe_names":[],"apps":[{"name":"a1"},null],"ref":{},"big":18446744073709551615,)"
            R"("ratio":0.5,"groups":[[{"name":"g","service":"s"}],null],"small":-7,"byte":255})");

  Everything back;
  ASSERT_FALSE(Decode(Encode(e), back)) << Decode(Encode(e), back).text();
  EXPECT_EQ(Encode(back), Encode(e));
  ASSERT_EQ(back.Apps.size(), 2u);
  EXPECT_EQ(back.Apps[1], nullptr);
  ASSERT_TRUE(back.MaybeNames.has_value());
  EXPECT_TRUE(back.MaybeNames->empty());
}

TEST(JsonRecord, OuterKeyHidesTheEmbeddedOne) {
  Reply r;
  r.Cmd = "LoginResp";
  r.Token = "outer";
  EXPECT_EQ(Encode(r), R"({"cmd":"LoginResp","msgid":"","token":"outer"})");

  Reply d;
  ASSERT_FALSE(Decode(R"({"cmd":"LoginResp","TOKEN":"abc","status":2})", d));
  EXPECT_EQ(d.Token, "abc");
  EXPECT_EQ(d.Header::Token, "");
  EXPECT_EQ(d.Status, 2);
}

TEST(JsonRecord, EmbedsMemberRecords) {
  Composed c;
  c.H.Cmd = "c";
  c.Extra = "x";
  EXPECT_EQ(Encode(c), R"({"cmd":"c","msgid":"","extra":"x"})");
  Composed d;
  ASSERT_FALSE(Decode(R"({"Cmd":"z","extra":"y"})", d));
  EXPECT_EQ(d.H.Cmd, "z");
  EXPECT_EQ(d.Extra, "y");
}

TEST(JsonRecord, DecodingMatchesKeysLooselyAndIgnoresUnknownOnes) {
  Everything d;
  d.Small = 4;  // a missing key leaves the field alone
  ASSERT_FALSE(Decode(R"({"CMD":"a","MsgID":"m","unknown":{"x":[1,2]},"Nested":{"SERVICE":"s"},)"
                      R"("names":null,"ref":null,"big":null})",
                      d));
  EXPECT_EQ(d.Cmd, "a");
  EXPECT_EQ(d.MsgId, "m");
  EXPECT_EQ(d.Nested.Service, "s");
  EXPECT_EQ(d.Small, 4);
  EXPECT_EQ(d.Ref, nullptr);
}

TEST(JsonRecord, ExactKeyWinsOverALooseMatch) {
  // Both spellings present: the exact one is taken whatever the order, the loose one too, and
  // the last one written wins, as a stream decoder would do it.
  Header h;
  ASSERT_FALSE(Decode(R"({"CMD":"loose","cmd":"exact"})", h));
  EXPECT_EQ(h.Cmd, "exact");
}

TEST(JsonRecord, WrongKindsAreErrorsNamingTheField) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"status":"1"})", "json: cannot unmarshal string into field status of type int64"},
      {R"({"status":1.5})", "json: cannot unmarshal number 1.5 into field status of type int64"},
      {R"({"status":true})", "json: cannot unmarshal bool into field status of type int64"},
      {R"({"big":-1})", "json: cannot unmarshal number -1 into field big of type uint64"},
      {R"({"byte":256})", "json: cannot unmarshal number 256 into field byte of type uint8"},
      {R"({"small":2147483648})", "json: cannot unmarshal number 2147483648 into field small of type int32"},
      {R"({"cmd":5})", "json: cannot unmarshal number 5 into field cmd of type string"},
      {R"({"nested":[]})", "json: cannot unmarshal array into field nested of type object"},
      {R"({"nested":{"name":{}}})", "json: cannot unmarshal object into field nested.name of type string"},
      {R"({"names":"a"})", "json: cannot unmarshal string into field names of type []string"},
      {R"({"names":["a",1]})", "json: cannot unmarshal number 1 into field names[1] of type string"},
      {R"({"apps":[{"name":false}]})", "json: cannot unmarshal bool into field apps[0].name of type string"},
      {R"({"ratio":"x"})", "json: cannot unmarshal string into field ratio of type float64"},
      {R"([1])", "json: cannot unmarshal array into a value of type object"},
  };
  for (const auto& c : cases) {
    Everything d;
    Error e = Decode(c.json, d);
    EXPECT_EQ(e.text(), c.error) << c.json;
  }
}

TEST(JsonRecord, SyntaxErrorsAreReturned) {
  Header h;
  for (const char* bad : {"", "{", R"({"cmd":})", "{\"cmd\":\"a\"} x", "nul"}) {
    Error e = Decode(bad, h);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.text().rfind("json: ", 0), 0u) << e.text();
  }
}

TEST(JsonRecord, IndentedOutputHasOneMemberPerLine) {
  Everything e;
  e.Cmd = "X";
  e.Names = {"a"};
  e.MaybeNames.emplace();
  EXPECT_EQ(EncodeIndented(e),
            "{\n"
            "    \"cmd\": \"X\",\n"
            "    \"msgid\": \"\",\n"
            "    \"nested\": {},\n"
            "    \"names\": [\n"
            "        \"a\"\n"
            "    ],\n"
            "    \"maybe_names\": [],\n"
            "    \"ref\": null,\n"
            "    \"big\": 0\n"
            "}");
}

TEST(JsonText, EscapesControlAndMarkupCharacters) {
  Header h;
  h.Cmd = "<a&b>\"\\\n\t\x01 \xe2\x80\xa8 é";
  EXPECT_EQ(Encode(h), R"({"cmd":"\u003ca\u0026b\u003e\"\\\n\t\u0001 \u2028 é","msgid":""})");
  EXPECT_EQ(Encode(h, WriteOptions{.escape_html = false}),
            R"({"cmd":"<a&b>\"\\\n\t\u0001 \u2028 é","msgid":""})");
  Header back;
  ASSERT_FALSE(Decode(Encode(h), back));
  EXPECT_EQ(back.Cmd, h.Cmd);
}

struct Secrets {
  std::string Password, Zeta, Alpha;
  std::int64_t Mark = 0;
  App Inner;
  std::vector<App> List;
  std::shared_ptr<App> Gone;
  static void JsonFields(Fields<Secrets>& f) {
    f.field("password", &Secrets::Password)
        .field("zeta", &Secrets::Zeta)
        .field("alpha", &Secrets::Alpha)
        .field("fwmark", &Secrets::Mark)
        .field("inner", &Secrets::Inner)
        .field("list", &Secrets::List)
        .field("gone", &Secrets::Gone);
  }
};

TEST(JsonObfuscate, MasksListedKeysSortsAndKeepsListsWhole) {
  Secrets s;
  s.Zeta = "z";
  s.Inner.Name = "inner-secret";
  s.Inner.Service = "svc";
  s.List = {App{"in-list", ""}};
  Error err;
  std::string out = marshalObfuscatingFields(s, {"password", "fwmark", "name", "gone"}, &err);
  EXPECT_FALSE(err);
  // Empty password and zero mark are masked too; null "gone" is not; the list's object is kept.
  EXPECT_EQ(out,
            R"({"alpha":"","fwmark":"*****","gone":null,"inner":{"name":"*****","service":"svc"},)"
            R"("list":[{"name":"in-list"}],"password":"*****","zeta":"z"})");
  EXPECT_EQ(marshalObfuscatingFields(s, {"list"}).find("in-list"), std::string::npos);
}

TEST(JsonObfuscate, WalksObjectsUnderListedKeys) {
  boost::json::value v;
  ASSERT_FALSE(JsonParse(R"({"b":{"token":"t","a":[{"token":"kept"}]},"token":{"token":1}})", v));
  EXPECT_EQ(WriteObfuscated(v, {"token"}), R"({"b":{"a":[{"token":"kept"}],"token":"*****"},"token":{"token":"*****"}})");
}

}  // namespace
}  // namespace veltrane::json
