#include "log/convert_to_wide.h"

#include <codecvt>
#include <cwchar>
#include <exception>
#include <locale>
#include <stdexcept>
#include <utility>

namespace logging {
namespace {

// The by-name facets have protected destructors; this gives the converter one it can call.
template <class Facet>
struct deletable_facet : Facet {
  template <class... Args>
  explicit deletable_facet(Args&&... args) : Facet(std::forward<Args>(args)...) {}
  ~deletable_facet() override {}
};

std::wstring Widen(const char* message) {
  std::wstring out;
  for (const char* c = message; *c != '\0'; ++c) out.push_back(static_cast<unsigned char>(*c));
  return out;
}

template <class Facet>
std::wstring Convert(const std::string& text, Facet* facet) {
  std::wstring_convert<Facet, wchar_t> converter(facet);
  std::wstring wide = converter.from_bytes(text);
  // A sequence cut off at the end is not an error to every runtime; it is to us.
  if (converter.converted() != text.size()) throw std::range_error("bad conversion");
  return wide;
}

}  // namespace

std::wstring ConvertToWide(const std::string& text, const std::string& encoding) {
  try {
    if (encoding == "utf-8") {
      return Convert(text, new std::codecvt_utf8<wchar_t>);
    }
    if (encoding == "utf-16") {
      return Convert(text, new std::codecvt_utf16<wchar_t>);
    }
    if (encoding == "utf-8-16") {
      return Convert(text, new std::codecvt_utf8_utf16<wchar_t>);
    }
    using ByName = std::codecvt_byname<wchar_t, char, std::mbstate_t>;
    return Convert(text, new deletable_facet<ByName>(encoding));
  } catch (const std::range_error&) {
    // What an invalid or incomplete sequence yields, whatever the runtime's own wording.
    return L"bad conversion";
  } catch (const std::exception& failure) {
    return Widen(failure.what());
  }
}

}  // namespace logging
