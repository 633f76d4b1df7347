/*
 * Drives request binding end to end: JSON texts, query strings, forms and multipart bodies go in,
 * and the tests look at the filled record or the error. Rules are attached when a binder is built;
 * the same binder can then serve JSON through BindJSONText, or queries and forms through a
 * Context. Where a message is checked, only a piece of it is matched, so rewording it in the
 * binding breaks tests here. The codec tests call the header, date and query helpers directly.
 */
#include "platform/http/binding.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http/binding_testing.h"
#include "platform/http/codec.h"
#include "platform/http/context.h"

namespace qelvar::http {
namespace {

struct SetupReq {
  std::string email;
  std::string code;
  std::string password;
  std::string confirm;
  std::optional<std::string> management_ip;
  int64_t count = 0;
  bool flag = false;
  std::vector<std::string> uuids;
  std::string type;
  nlohmann::json metadata;
};

// Built once on first use and then shared as a const object, so no test can change the rules
// another one sees. The first argument of Field is the request key, which is also the name shown
// in error texts.
const Binder<SetupReq>& SetupBinder() {
  // Commas separate the rules, and omitempty lets an absent field skip the rest: a body without
  // reset_code binds although its length is not 6. eqfield names the other field by its request
  // key, new_password, not by the member password.
  static const Binder<SetupReq> b = Binder<SetupReq>()
                                        .Field("email", &SetupReq::email, "required,email")
                                        .Field("reset_code", &SetupReq::code, "omitempty,len=6")
                                        .Field("new_password", &SetupReq::password, "required,min=6")
                                        .Field("confirm_password", &SetupReq::confirm, "omitempty,eqfield=new_password")
                                        .Field("management_ip", &SetupReq::management_ip, "omitempty,ipv4")
                                        .Field("count", &SetupReq::count, "min=0,max=100")
                                        .Field("flag", &SetupReq::flag)
                                        .Field("device_uuids", &SetupReq::uuids)
                                        .Field("type", &SetupReq::type, "omitempty,oneof=system device_alert")
                                        .Field("metadata", &SetupReq::metadata);
  return b;
}

// Starts from a new record on each call, so values of an earlier body cannot leak into a later
// result. The record comes back even when binding failed; an empty *error is the only sign of
// success.
SetupReq Bind(std::string_view body, std::string* error) {
  SetupReq s;
  auto st = SetupBinder().BindJSONText(body, &s);
  *error = st ? "" : st.error().What();
  return s;
}

TEST(BindingTest, JsonRulesTable) {
  struct Case {
    std::string body;
    std::string error_part;  // empty: binding succeeds
  };
  // Rows about another field carry a valid email and password, so that field alone can fail.
  // Length counts characters: five Chinese characters take 15 bytes yet miss min=6. A wrong JSON
  // type or a fraction is an unmarshal error, not a rule failure, and two broken rules appear in
  // one message. The long bracket row expects an error at the nesting limit, not a recursion
  // 100000 levels deep.
  const std::vector<Case> cases = {
      {R"({"email":"a@b.co","new_password":"secret"})", ""},
      {R"({"EMAIL":"a@b.co","New_Password":"secret"})", ""},        // keys match ignoring case
      {R"({"email":"a@b.co","new_password":"秘密秘密秘密"})", ""},  // six characters, 18 bytes
      {R"({"email":"a@b.co","new_password":"秘密秘密秘"})", "'new_password' failed on the 'min' tag"},
      {R"({"new_password":"secret"})", "'email' failed on the 'required' tag"},
      {R"({"email":null,"new_password":"secret"})", "'email' failed on the 'required' tag"},
      {R"({"email":"","new_password":"secret"})", "'email' failed on the 'required' tag"},
      {R"({"email":"not-an-email","new_password":"secret"})", "'email' failed on the 'email' tag"},
      {R"({"email":"a@localhost","new_password":"secret"})", "'email' failed on the 'email' tag"},
      {R"({"email":"a@b.co","new_password":"12345"})", "'new_password' failed on the 'min' tag"},
      {R"({"email":"a@b.co","new_password":"secret","reset_code":"12345"})", "'reset_code' failed on the 'len' tag"},
      {R"({"email":"a@b.co","new_password":"secret","reset_code":"123456"})", ""},
      {R"({"email":"a@b.co","new_password":"secret","confirm_password":"secreT"})", "'eqfield' tag"},
      {R"({"email":"a@b.co","new_password":"secret","confirm_password":"secret"})", ""},
      {R"({"email":"a@b.co","new_password":"secret","management_ip":"10.0.0.300"})", "'ipv4' tag"},
      {R"({"email":"a@b.co","new_password":"secret","management_ip":"10.0.0.3"})", ""},
      {R"({"email":"a@b.co","new_password":"secret","management_ip":"::ffff:10.0.0.3"})", ""},
      {R"({"email":"a@b.co","new_password":"secret","management_ip":"fe80::1"})", "'ipv4' tag"},
      {R"({"email":"a@b.co","new_password":"secret","count":101})", "'count' failed on the 'max' tag"},
      {R"({"email":"a@b.co","new_password":"secret","count":-1})", "'count' failed on the 'min' tag"},
      {R"({"email":"a@b.co","new_password":"secret","count":1.5})", "cannot unmarshal number into field \"count\""},
      {R"({"email":"a@b.co","new_password":"secret","count":"3"})", "cannot unmarshal string into field \"count\""},
      {R"({"email":7,"new_password":"secret"})", "cannot unmarshal number into field \"email\" of type string"},
      {R"({"email":"a@b.co","new_password":"secret","device_uuids":["a",1]})", "of type list of strings"},
      {R"({"email":"a@b.co","new_password":"secret","type":"other"})", "'type' failed on the 'oneof' tag"},
      {R"({"email":"a@b.co","new_password":"secret","type":"device_alert"})", ""},
      {R"({"email":"x","new_password":"1"})", "'email' failed on the 'email' tag\nKey: 'new_password'"},
      {"", "request body is empty"},
      {"  \n", "request body is empty"},
      {"[1,2]", "cannot unmarshal array into an object"},
      {R"({"email":)", "invalid JSON"},
      {"{\"email\":\"a\xff@b.co\",\"new_password\":\"secret\"}", "not valid UTF-8"},
      {"{\"email\":\"a@b.co\",\"new_password\":\"\xed\xa0\x80secret\"}", "not valid UTF-8"},  // a surrogate
      // Failures the parser reports as other exceptions than a syntax error.
      {R"({"email":"a@b.co","new_password":"secret","count":1e400})", "invalid JSON: number overflow"},
      {R"({"email":"a@b.co","new_password":"secret","count":-1e400})", "invalid JSON: number overflow"},
      {R"({"email":"a@b.co","new_password":"\ud800"})", "invalid JSON"},
      {R"({"email":"a@b.co","new_password":"secret","device_uuids":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       "invalid JSON: nested deeper than 128 levels"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    std::string err;
    Bind(tc.body, &err);
    // Success needs its own exact comparison: searching for an empty string matches at position 0
    // of any text, so an unexpected error would go unnoticed.
    if (tc.error_part.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(tc.error_part), std::string::npos) << err;
    }
  }
}

TEST(BindingTest, ValuesLandInTheRecord) {
  std::string err;
  SetupReq s = Bind(R"({"email":"a@b.co","new_password":"secret","management_ip":"1.2.3.4","count":7,"flag":true,)"
                    R"("device_uuids":["u1","u2"],"metadata":{"k":[1,2]},"unknown":{"ignored":true}})",
                    &err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(s.email, "a@b.co");
  // Has to stop the test when the optional is empty, because the next line dereferences it.
  ASSERT_TRUE(s.management_ip.has_value());
  EXPECT_EQ(*s.management_ip, "1.2.3.4");
  EXPECT_EQ(s.count, 7);
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.uuids, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(s.metadata["k"][1], 2);
  // An absent optional stays empty, an absent list stays empty.
  s = Bind(R"({"email":"a@b.co","new_password":"secret"})", &err);
  EXPECT_FALSE(s.management_ip.has_value());
  EXPECT_TRUE(s.uuids.empty());
}

struct Order {
  std::string template_uuid;
  int order = 0;
};
struct Group {
  std::string name;
  std::vector<Order> orders;
  std::vector<std::string> templates;
};

TEST(BindingTest, NestedListsAreChecked) {
  auto order =
      Binder<Order>().Field("template_uuid", &Order::template_uuid, "required").Field("order", &Order::order, "min=0");
  // Passing a binder instead of a rule string makes the field a list of objects, each checked by
  // that binder, while templates is a plain list of strings.
  auto group = Binder<Group>()
                   .Field("name", &Group::name, "required,min=1,max=50")
                   .Field("template_orders", &Group::orders, order)
                   .Field("templates", &Group::templates, "required");
  Group g;
  auto st =
      group.BindJSONText(R"({"name":"g","templates":[],"template_orders":[{"template_uuid":"t","order":2}]})", &g);
  ASSERT_TRUE(st) << st.error().What();
  ASSERT_EQ(g.orders.size(), 1u);
  EXPECT_EQ(g.orders[0].order, 2);

  // One element breaks two rules: template_uuid is missing and order is -1, below min=0. Both must
  // be reported, each with the list key and the zero-based index in its path.
  st = group.BindJSONText(R"({"name":"g","templates":[],"template_orders":[{"order":-1}]})", &g);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("'template_orders[0].template_uuid' Error"), std::string::npos) << st.error().What();
  EXPECT_NE(st.error().What().find("'template_orders[0].order' Error"), std::string::npos);

  // "required" on a list means present: [] passes, null and absence do not.
  st = group.BindJSONText(R"({"name":"g","templates":null})", &g);
  EXPECT_FALSE(st);
  // The name is one character over max=50, and templates is present, so the length is the only
  // cause of failure.
  st = group.BindJSONText(R"({"name":")" + std::string(51, 'x') + R"(","templates":[]})", &g);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("'max' tag"), std::string::npos);
}

struct Page {
  int64_t page = 1;
  std::string search;
  bool active = false;
  std::vector<std::string> groups;
};

TEST(BindingTest, QueryAndFormValues) {
  auto b = Binder<Page>()
               .Field("page", &Page::page, "min=1")
               .Field("search", &Page::search)
               .Field("active", &Page::active)
               .Field("groups", &Page::groups);
  // Query values arrive as text and are converted to the member's type. The plus sign decodes to a
  // space, and a repeated key fills the list in order.
  Context c(Request{"GET", "/x?page=3&search=a+b&active=true&groups=g1&groups=g2", {}, {}, "127.0.0.1", 1});
  Page p;
  ASSERT_TRUE(c.ShouldBindQuery(p, b));
  EXPECT_EQ(p.page, 3);
  EXPECT_EQ(p.search, "a b");
  EXPECT_TRUE(p.active);
  EXPECT_EQ(p.groups, (std::vector<std::string>{"g1", "g2"}));

  Context bad(Request{"GET", "/x?page=abc", {}, {}, "127.0.0.1", 1});
  auto st = bad.ShouldBind(p, b);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("\"abc\" is not a valid integer"), std::string::npos);

  Request form{"POST", "/x?groups=q", {}, "page=0&search=f", "127.0.0.1", 1};
  // Headers must be added before the request is moved into the context. The charset parameter
  // shows that the form is still recognised with text after the media type.
  form.headers.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  Context fc(std::move(form));
  Page fp;
  st = fc.ShouldBind(fp, b);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("'page' failed on the 'min' tag"), std::string::npos);
  // Binding failed on page, yet the other fields were filled: search from the body and groups from
  // the URL query, which a form request also reads. A caller must check the result before using
  // the record.
  EXPECT_EQ(fp.search, "f");
  EXPECT_EQ(fp.groups, (std::vector<std::string>{"q"}));
}

TEST(BindingTest, UnknownRuleAlwaysFails) {
  struct R {
    std::string a;
  };
  // The value x would satisfy the correctly spelled rule, so the unknown name alone causes the
  // failure. A typing error in a rule thus shows on binding instead of silently dropping the
  // check.
  auto b = Binder<R>().Field("a", &R::a, "requird");
  R r;
  EXPECT_FALSE(b.BindJSONText(R"({"a":"x"})", &r));
}

TEST(MultipartTest, FieldsAndFiles) {
  // The length is given because the first byte is zero, where a plain C string would end. The
  // bytes also hold --XyZ away from a line start and end in two line breaks; all of that must
  // survive as data.
  const std::string content("\0\x01--XyZ not a boundary\r\n\r\n", 26);
  // On the wire the file name has doubled backslashes; unquoting leaves C:\fw\image.BIN, and only
  // the part after the last backslash is kept.
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"type\"\r\n\r\n"
      "sysupgrade\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\fw\\\\image.BIN\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      content + "\r\n--XyZ--\r\n";
  Request r{"POST", "/up", {}, body, "127.0.0.1", 1};
  r.headers.Add("Content-Type", "multipart/form-data; boundary=XyZ");
  Context c(std::move(r));
  EXPECT_EQ(c.PostForm("type"), "sysupgrade");
  auto f = c.FormFile("file");
  ASSERT_TRUE(f) << f.error().What();
  EXPECT_EQ(f->filename, "image.BIN");
  EXPECT_EQ(f->content_type, "application/octet-stream");
  EXPECT_EQ(f->content, content);
  EXPECT_FALSE(c.FormFile("other"));

  // Without a closing delimiter the whole parse fails, so even field a, whose text did arrive,
  // reads as empty.
  Request broken{"POST",      "/up", {}, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
                 "127.0.0.1", 1};
  broken.headers.Add("Content-Type", "multipart/form-data; boundary=XyZ");
  Context bc(std::move(broken));
  EXPECT_EQ(bc.PostForm("a"), "");
  EXPECT_FALSE(bc.FormFile("a"));
}

TEST(CodecTest, AttachmentDispositionIsAlwaysOneHeader) {
  // Dropping the line break joins c=d and X-Evil inside the quotes, so no second header can begin.
  // The row with length 10 has a zero byte inside, at which a view of the bare literal would stop.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"fw.bin", R"(attachment; filename="fw.bin")"},
      {"my fw;v=1.bin", R"(attachment; filename="my fw;v=1.bin")"},
      {R"(a"b\c.bin)", R"(attachment; filename="a\"b\\c.bin")"},
      {"a \"b\"; c=d\r\nX-Evil: 1\\.bin", R"(attachment; filename="a \"b\"; c=dX-Evil: 1\\.bin")"},
      {std::string_view("x\0y\x7f\tz.log", 10), R"(attachment; filename="xyz.log")"},
      {"\xe6\x97\xa5\xe8\xaa\x8c.log", "attachment; filename=\"\xe6\x97\xa5\xe8\xaa\x8c.log\""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(AttachmentDisposition(name), want) << name;
}

TEST(CodecTest, HttpDates) {
  EXPECT_EQ(FormatHttpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  int64_t t = 0;
  // The same moment in the three accepted forms; the second has a two-digit year, and the third
  // names no time zone.
  for (const char* text :
       {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006"}) {
    ASSERT_TRUE(ParseHttpDate(text, t)) << text;
    EXPECT_EQ(t, 1136214245) << text;
  }
  EXPECT_FALSE(ParseHttpDate("yesterday", t));
}

// Parsing a query or a form costs a bounded number of name comparisons per
// field, whatever the number of fields: counted, not timed.
TEST(BindingTest, ValueMapParsingIsLinearInTheFields) {
  struct Case {
    std::string name;
    std::function<std::string(size_t)> field;  // the i-th "name=value"
  };
  // Each generator tries another way to make lookups slow: many keys, one key with many values,
  // keys equal in their first 64 bytes, and keys that need decoding, where %6B is k.
  const std::vector<Case> cases = {
      {"distinct names", [](size_t i) { return "k" + std::to_string(i) + "=v"; }},
      {"one name repeated", [](size_t) { return std::string("k=v"); }},
      {"names sharing a long prefix", [](size_t i) { return std::string(64, 'p') + std::to_string(i) + "="; }},
      {"names differing only by escapes", [](size_t i) { return "%6B" + std::to_string(i) + "=%20"; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Comparing each of 100000 names with all earlier ones would take about 5 billion comparisons,
    // against the 200000 allowed below.
    for (size_t n : {size_t{1000}, size_t{10000}, size_t{100000}}) {
      std::string raw;
      for (size_t i = 0; i < n; ++i) raw += (i > 0 ? "&" : "") + tc.field(i);
      ValueMap values;
      // The counter is a running total for the thread, so the work of this parse is the difference
      // between two readings.
      const size_t before = ValueMapKeyComparisons();
      ParseQueryString(raw, values);
      const size_t comparisons = ValueMapKeyComparisons() - before;
      // Size counts values, not distinct names: n repeats of k=v still give n.
      EXPECT_EQ(values.Size(), n);
      EXPECT_LE(comparisons, 2 * n) << n << " fields";
      EXPECT_EQ(CountQueryFields(raw, n), n);
      EXPECT_EQ(CountQueryFields(raw, 10), 11u) << "stops past the bound";
    }
  }
  // Lookups find every name, in first-seen order.
  ValueMap values;
  // The empty piece between the two ampersands adds nothing, and c, without an equals sign, gets
  // an empty value. That makes three names but four values.
  ParseQueryString("b=1&a=2&b=3&&c", values);
  ASSERT_EQ(values.Entries().size(), 3u);
  EXPECT_EQ(values.Entries()[0].first, "b");
  EXPECT_EQ(*values.Find("b"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(*values.Find("c"), (std::vector<std::string>{""}));
  EXPECT_EQ(values.Find("d"), nullptr);
  EXPECT_EQ(values.Size(), 4u);
}

}  // namespace
}  // namespace qelvar::http
