#include "marketing/hyperframes/gsap_loader.h"

namespace marketing::hyperframes {

std::string gsap_loader_element(const base::env::Lookup& env) {
  std::string base = base::env::non_blank(env, "QUORVANE_GSAP_CDN_BASE").value_or(DEFAULT_GSAP_CDN_BASE);
  while (base.ends_with('/')) base.pop_back();
  return "<script src=\"" + base + "/npm/gsap@" + GSAP_VERSION + "/dist/gsap.min.js\" integrity=\"" + GSAP_INTEGRITY +
         "\" crossorigin=\"anonymous\"></script>";
}

}  // namespace marketing::hyperframes
