/*
 * Runs authenticate and ensure_quarvel against the pam_wrapper sandbox, whose users, groups,
 * passdb entries and service files come from the sandbox's base set plus what
 * wrapped_sandbox_options adds. Each case names a user, a password or group, and either nothing,
 * meaning success, or the exact error message expected with status 401. Every case runs under
 * SCOPED_TRACE, so a failure names its case. The probe-module services let the conversation tests
 * choose exactly which message styles authenticate's conversation function receives.
 */
#include "system/pam_auth.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pam/pam_sandbox.hpp"
#include "pam/wrapped_fixture.hpp"
#include "system/group_check.hpp"

namespace quarvel {
namespace testing {

using namespace std::string_literals;

// The extra sandbox content; run_wrapped in the test main passes it to PamSandbox::create before
// re-running the binary under the wrappers.
PamSandbox::Options wrapped_sandbox_options() {
  PamSandbox::Options o;
  // dave and grace have primary gids 2000 and 3000 and no group line of their own. 2000 is the
  // base "quarvel" group; 3000 has no group line at all, so grace can reach the admin group only
  // through the QUARVEL member list.
  o.passwd = {
      "bob:x:1002:1002::/home/bob:/bin/false",
      "dave:x:1004:2000::/home/dave:/bin/false",
      "erin:x:1005:1005::/home/erin:/bin/false",
      "grace:x:1006:3000::/home/grace:/bin/false",
      "many:x:1007:1007::/home/many:/bin/false",
  };
  o.group = {"bob:x:1002:", "erin:x:1005:", "many:x:1007:"};
  // "many" is in more groups than a first guess of the list size holds, with
  // the admin group last.
  for (int i = 0; i < 100; ++i)
    o.group.push_back("g" + std::to_string(i) +
                      ":x:" + std::to_string(5000 + i) + ":many");
  // An upper-case admin group whose entry is too large for the usual lookup
  // buffer.
  std::string members = "bob,grace,many";
  // 2000 extra names make the member list about 20,890 characters long (10×8 + 90×9 + 900×10 +
  // 1000×11).
  for (int i = 0; i < 2000; ++i) members += ",member" + std::to_string(i);
  o.group.push_back("QUARVEL:x:2001:" + members);
  // Lines are user:password:service. erin's entry names sshd, and the "account refused" case
  // expects the account step to fail for her. frank has a passdb line but no passwd line, so PAM
  // accepts him and the later user lookup fails.
  o.passdb = {
      "bob:bob-secret:login",   "dave:dave-secret:login",
      "erin:erin-secret:sshd",  "grace:grace-secret:login",
      "many:many-secret:login", "frank:frank-secret:login",
  };
  // Each probe service pairs the probe's auth line with a permit account line, so only the probe's
  // verdict on the conversation decides the result. @PASSDB@ is replaced by create.
  const std::string permit = "account required " PAM_PERMIT_MODULE "\n";
  const std::string probe = "auth required " PAM_CONV_PROBE_MODULE;
  // login-mixed sends info, error, both prompt styles and info in one call. login-binary and
  // login-radio use styles 7 and 5, the ones the test names call binary and radio, and the tests
  // expect "Conversation error" for them.
  o.services = {
      {"login-echo", "auth required " PAM_MATRIX_MODULE
                     " passdb=@PASSDB@ echo verbose\n" +
                         permit},
      {"login-mixed",
       probe + " styles=4,3,1,2,4 expect=alice-secret\n" + permit},
      {"login-binary", probe + " styles=1,7 expect=alice-secret\n" + permit},
      {"login-radio", probe + " styles=5 expect=alice-secret\n" + permit},
  };
  return o;
}

namespace {

const std::string kNotInGroup =
    "доступ запрещен: пользователь не входит в группу \"quarvel\"";

struct AuthCase {
  const char* name;
  std::string user;
  std::string password;
  std::string service;
  std::string error;  // empty: must succeed
};

// The streamed error().message is evaluated only when EXPECT_TRUE fails, so error() is never read
// on a success. ASSERT_FALSE returns before error() is read when authenticate succeeded
// unexpectedly.
void check(const AuthCase& c) {
  SCOPED_TRACE(c.name);
  const Status st = authenticate(c.user, c.password, c.service);
  if (c.error.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().message;
    return;
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().status, 401);
  EXPECT_EQ(st.error().message, c.error);
}

class PamAuthenticate : public WrappedTest {};

// carol's wrong-password case fails with the authentication message rather than the group message,
// so the password is checked before group membership. frank shows that the user database lookup
// runs after PAM. The NUL cases keep the embedded NUL through the s literal and must fail, not
// match alice.
TEST_F(PamAuthenticate, ChecksPasswordThenAccountThenGroup) {
  const AuthCase cases[] = {
      {"member of quarvel", "alice", "alice-secret", "login", ""},
      {"member of QUARVEL", "bob", "bob-secret", "login", ""},
      {"primary group quarvel", "dave", "dave-secret", "login", ""},
      {"unresolvable primary group is skipped", "grace", "grace-secret",
       "login", ""},
      {"admin group after 100 others", "many", "many-secret", "login", ""},
      {"in neither group", "carol", "carol-secret", "login", kNotInGroup},
      {"wrong password", "alice", "carol-secret", "login",
       "authenticate user: Authentication failure"},
      {"wrong password of a non-member", "carol", "wrong", "login",
       "authenticate user: Authentication failure"},
      {"unknown user", "nobody-here", "x", "login",
       "authenticate user: Authentication failure"},
      {"account refused", "erin", "erin-secret", "login",
       "account check failed: Permission denied"},
      {"passes PAM, unknown to the user database", "frank", "frank-secret",
       "login", "find user: user: unknown user frank"},
      {"user name cut by a NUL", "alice\0junk"s, "alice-secret", "login",
       "authenticate user: Authentication failure"},
      {"password cut by a NUL", "alice", "alice-secret\0junk"s, "login",
       "authenticate user: Authentication failure"},
  };
  for (const auto& c : cases) check(c);
}

// Each service checks a different mix of message styles arriving in a single conversation call.
TEST_F(PamAuthenticate, ConversationAnswersPromptsAndSkipsMessages) {
  const AuthCase cases[] = {
      {"echo-on prompt and info on success", "alice", "alice-secret",
       "login-echo", ""},
      {"echo-on prompt, error message on failure", "alice", "nope",
       "login-echo", "authenticate user: Authentication failure"},
      {"messages and prompts in one call", "alice", "alice-secret",
       "login-mixed", ""},
      {"binary prompt after a password prompt", "alice", "alice-secret",
       "login-binary", "authenticate user: Conversation error"},
      {"radio prompt", "alice", "alice-secret", "login-radio",
       "authenticate user: Conversation error"},
  };
  for (const auto& c : cases) check(c);
}

class EnsureQuarvel : public WrappedTest {};

TEST_F(EnsureQuarvel, FindsTheGroupAmongAllOfTheUsers) {
  struct Case {
    std::string user;
    std::string group;
    std::string error;
  };
  // "many" is in g99 and bob is in QUARVEL, yet the lookups use "G99" and "quarvel", so group
  // names are matched without regard to letter case. The last case expects the NUL to survive into
  // the error text.
  const Case cases[] = {
      {"alice", "quarvel", ""},
      {"bob", "quarvel", ""},
      {"dave", "quarvel", ""},
      {"grace", "quarvel", ""},
      {"many", "quarvel", ""},
      {"many", "G99", ""},
      {"carol", "staff", ""},
      {"carol", "quarvel", kNotInGroup},
      {"alice", "staff",
       "доступ запрещен: пользователь не входит в группу \"staff\""},
      {"alice", "we\"ird\\",
       "доступ запрещен: пользователь не входит в группу \"we\\\"ird\\\\\""},
      {"frank", "quarvel", "find user: user: unknown user frank"},
      {"ali\0ce"s, "quarvel", "find user: user: unknown user ali\0ce"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " in " + c.group);
    const Status st = ensure_quarvel(c.user, c.group);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message;
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().status, 401);
    EXPECT_EQ(st.error().message, c.error);
  }
}

}  // namespace
}  // namespace testing
}  // namespace quarvel
