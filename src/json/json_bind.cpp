/*
 * Runs Boost.JSON over a text, either straight into a record through a StreamBinder or into a
 * document, with nesting limited to 64 levels both ways.
 */
#include "json/json_bind.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

namespace kestrune {
namespace {

boost::json::parse_options parseOptions() {
  boost::json::parse_options opt;
  opt.max_depth = 64;
  return opt;
}

}  // namespace

std::optional<JsonFailure> DecodeJsonText(std::string_view text, std::unique_ptr<ObjectSink> root,
                                          JsonText extent, std::vector<JsonUnknownKey>* unknown) {
  boost::json::basic_parser<StreamBinder> p(parseOptions());
  p.handler().start(std::move(root), unknown);
  p.handler().expectAtMost(text.size());
  boost::system::error_code ec;
  size_t used = p.write_some(true, text.data(), text.size(), ec);
  // The parser stops after the first value, so for Whole the rest may hold only white space: `{}
  // x` fails at offset 3, the x.
  if (!ec && extent == JsonText::Whole && used < text.size()) {
    size_t rest = text.find_first_not_of(" \t\r\n", used);
    if (rest != std::string_view::npos) {
      used = rest;
      ec = boost::json::error::extra_data;
    }
  }
  // Without this end signal, a text that breaks off inside its value would pass as decoded.
  if (!ec && !p.done()) p.write_some(false, nullptr, 0, ec);
  // A syntax error wins over a refusal noted earlier in the text.
  if (ec) return JsonFailure{ec.message(), used, {}};
  if (const auto& r = p.handler().refusal()) return JsonFailure{r->text, std::nullopt, r->path};
  return std::nullopt;
}

Error ParseJson(std::string_view text, boost::json::value& out) {
  boost::system::error_code ec;
  out = boost::json::parse(text, ec, {}, parseOptions());
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace kestrune
