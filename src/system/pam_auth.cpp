#include "system/pam_auth.hpp"

#include <security/pam_appl.h>
#include <string.h>

#include <cstdlib>
#include <string>

#include "system/group_check.hpp"

namespace quarvel {
namespace {

constexpr int kUnauthorized = 401;

// Our own copy of the password; wiped however the call ends.
class SecretCopy {
 public:
  explicit SecretCopy(std::string_view s) : text_(s) {}
  ~SecretCopy() { explicit_bzero(text_.data(), text_.size()); }
  SecretCopy(const SecretCopy&) = delete;
  SecretCopy& operator=(const SecretCopy&) = delete;
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
};

void free_replies(pam_response* replies, int count) {
  for (int i = 0; i < count; ++i) {
    if (replies[i].resp == nullptr) continue;
    explicit_bzero(replies[i].resp, strlen(replies[i].resp));
    free(replies[i].resp);
  }
  free(replies);
}

// PAM takes ownership of the reply array and every string in it and
// releases them with free(), so they come from malloc. Linux-PAM passes the
// messages as an array of pointers (msgs[i]).
int converse(int count, const pam_message** msgs, pam_response** out,
             void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG || msgs == nullptr ||
      out == nullptr)
    return PAM_CONV_ERR;
  const auto* password = static_cast<const SecretCopy*>(data);
  auto* replies = static_cast<pam_response*>(
      calloc(std::size_t(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* answer = nullptr;
    switch (msgs[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON:
        answer = password->c_str();
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        answer = "";
        break;
      default:
        // An unsupported PAM conversation style: PAM reports this as a
        // conversation error.
        free_replies(replies, count);
        return PAM_CONV_ERR;
    }
    replies[i].resp = strdup(answer);
    if (replies[i].resp == nullptr) {
      free_replies(replies, count);
      return PAM_BUF_ERR;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

// Owns one PAM transaction; pam_end gets the result of the last call, as
// modules use it to decide what to clean up.
class PamTransaction {
 public:
  PamTransaction() = default;
  ~PamTransaction() {
    if (handle_ != nullptr) pam_end(handle_, last_);
  }
  PamTransaction(const PamTransaction&) = delete;
  PamTransaction& operator=(const PamTransaction&) = delete;

  int start(const std::string& service, const std::string& user,
            const pam_conv* conv) {
    last_ = pam_start(service.c_str(), user.c_str(), conv, &handle_);
    return last_;
  }
  int authenticate() { return last_ = pam_authenticate(handle_, 0); }
  int check_account() { return last_ = pam_acct_mgmt(handle_, 0); }
  std::string message(int code) const { return pam_strerror(handle_, code); }

 private:
  pam_handle_t* handle_ = nullptr;
  int last_ = PAM_SUCCESS;
};

}  // namespace

Status authenticate(std::string_view user, std::string_view password,
                    std::string_view service) {
  if (user.find('\0') != std::string_view::npos ||
      password.find('\0') != std::string_view::npos)
    return fail(std::string("authenticate user: ") +
                    pam_strerror(nullptr, PAM_AUTH_ERR),
                kUnauthorized);

  {
    const SecretCopy secret(password);
    const pam_conv conv{&converse, const_cast<SecretCopy*>(&secret)};
    PamTransaction pam;
    int rc = pam.start(std::string(service), std::string(user), &conv);
    if (rc != PAM_SUCCESS)
      return fail("init PAM: " + pam.message(rc), kUnauthorized);
    rc = pam.authenticate();
    if (rc != PAM_SUCCESS)
      return fail("authenticate user: " + pam.message(rc), kUnauthorized);
    rc = pam.check_account();
    if (rc != PAM_SUCCESS)
      return fail("account check failed: " + pam.message(rc), kUnauthorized);
  }
  return ensure_quarvel(user);
}

}  // namespace quarvel
