// How request bodies of the admin API are read.
#include "admin/request_body.h"

#include <gtest/gtest.h>

namespace tunnel {
namespace {

// One request body and the expected outcome; the password is compared only if decoding succeeds.
struct BodyCase {
  const char* body;
  bool decodes;
  const char* password;  // when it decodes
};

class RequestBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RequestBody, Decodes) {
  const auto& c = GetParam();
  // Both names are asked for, though most bodies carry only one. A named member that is absent
  // still gets an entry, which is why at() below does not throw for "{}".
  auto got = decodeStringMembers(c.body, {"password", "name"});
  ASSERT_EQ(got.has_value(), c.decodes) << c.body;
  if (got) {
    EXPECT_EQ(got->at("password"), c.password) << c.body;
    EXPECT_EQ(got->count("name"), 1u) << "every named member is present";
  }
}

// A missing member, a null member and a body of null all read as empty strings. A named member of
// another type rejects the whole body, while an unnamed one such as "extra" may hold an array.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestBody,
    ::testing::Values(BodyCase{R"({"password":"s3cret"})", true, "s3cret"},
                      BodyCase{R"({"password":" padded "})", true, " padded "},
                      BodyCase{R"({"password":"x","extra":[1,2]})", true, "x"},
                      BodyCase{"{}", true, ""}, BodyCase{"null", true, ""},
                      BodyCase{R"({"password":null})", true, ""},
                      BodyCase{" \n{\"password\":\"x\"}\n", true, "x"},
                      BodyCase{"", false, ""}, BodyCase{"{", false, ""},
                      BodyCase{R"({"password":5})", false, ""},
                      BodyCase{R"({"name":true})", false, ""},
                      BodyCase{"[]", false, ""}, BodyCase{R"("password")", false, ""},
                      BodyCase{R"({"password":"x"} trailing)", false, ""}));

}  // namespace
}  // namespace tunnel
