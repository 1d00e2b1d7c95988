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

// With 2-byte wide characters (Windows) a wide string is UTF-16, what the system's wide-path
// functions take: code points above U+FFFF become surrogate pairs.
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

std::wstring AsUtf16(const std::u32string& codePoints) {
  std::wstring out;
  out.reserve(codePoints.size());
  for (const char32_t c : codePoints) {
    if (c > 0xFFFF) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

}  // namespace

std::wstring ConvertToWide(const std::string& text, const std::string& encoding) {
  try {
    if (encoding == "utf-8") {
      if (kWideIsUtf16) return Convert(text, new std::codecvt_utf8_utf16<wchar_t>);
      return Convert(text, new std::codecvt_utf8<wchar_t>);
    }
    if (encoding == "utf-16") {
      if (kWideIsUtf16) {
        // Decoded to code points first, so that a pair is checked and a lone half refused.
        std::wstring_convert<std::codecvt_utf16<char32_t>, char32_t> decoder;
        const std::u32string codePoints = decoder.from_bytes(text);
        if (decoder.converted() != text.size()) throw std::range_error("bad conversion");
        return AsUtf16(codePoints);
      }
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
