// A PAM auth module for the tests: sends one conversation call with the
// message styles given as "styles=4,1,..." and checks the replies. A prompt
// (style 1 or 2) must be answered with the "expect=" text, an error or info
// message (3, 4) with an empty or no reply. Returns the conversation's own
// failure unchanged, PAM_AUTH_ERR for a wrong reply, else PAM_SUCCESS.
#include <security/pam_appl.h>
#include <security/pam_modules.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<int> parse_styles(std::string_view list) {
  std::vector<int> styles;
  while (!list.empty()) {
    const auto comma = list.find(',');
    styles.push_back(std::atoi(std::string(list.substr(0, comma)).c_str()));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return styles;
}

}  // namespace

extern "C" int pam_sm_authenticate(pam_handle_t* pamh, int, int argc,
                                   const char** argv) {
  std::vector<int> styles;
  std::string expect;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("styles=")) styles = parse_styles(arg.substr(7));
    if (arg.starts_with("expect=")) expect = arg.substr(7);
  }
  const void* item = nullptr;
  if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || item == nullptr)
    return PAM_SYSTEM_ERR;
  const auto* conv = static_cast<const pam_conv*>(item);

  std::vector<pam_message> messages(styles.size());
  std::vector<const pam_message*> pointers;
  for (std::size_t i = 0; i < styles.size(); ++i) {
    messages[i].msg_style = styles[i];
    messages[i].msg = "probe";
    pointers.push_back(&messages[i]);
  }
  pam_response* replies = nullptr;
  const int rc = conv->conv(int(pointers.size()), pointers.data(), &replies,
                            conv->appdata_ptr);
  if (rc != PAM_SUCCESS) return rc;
  if (replies == nullptr) return PAM_AUTH_ERR;

  bool right = true;
  for (std::size_t i = 0; i < styles.size(); ++i) {
    const char* reply = replies[i].resp;
    const bool prompt =
        styles[i] == PAM_PROMPT_ECHO_OFF || styles[i] == PAM_PROMPT_ECHO_ON;
    if (prompt ? (reply == nullptr || expect != reply)
               : (reply != nullptr && *reply != '\0'))
      right = false;
    free(replies[i].resp);
  }
  free(replies);
  return right ? PAM_SUCCESS : PAM_AUTH_ERR;
}

extern "C" int pam_sm_setcred(pam_handle_t*, int, int, const char**) {
  return PAM_SUCCESS;
}
