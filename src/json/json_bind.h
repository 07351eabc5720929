#pragma once

#include <boost/json/fwd.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "json/json_stream_bind.h"

namespace kestrune {

// How much of a text holds the value to decode: all of it (white space
// around the value allowed), or its first value, what follows not read.
enum class JsonText { Whole, FirstValue };

// Why a text could not be decoded.
struct JsonFailure {
  std::string message;  // the parser's or the binder's text
  // Text that is not valid JSON: the byte of the text where that shows.
  std::optional<size_t> offset;
  // A value the binder refused: the way to it (empty for the top level).
  std::vector<JsonStep> path;
};

// Decodes text onto the record behind `root` while it is parsed (see
// StreamBinder). With `unknown`, the keys that no field takes are added to it.
std::optional<JsonFailure> DecodeJsonText(std::string_view text, std::unique_ptr<ObjectSink> root,
                                          JsonText extent,
                                          std::vector<JsonUnknownKey>* unknown = nullptr);

// Decodes text onto rec, a record with a JsonSink; the failure's text.
template <class T>
Error DecodeJson(std::string_view text, T& rec, JsonText extent = JsonText::Whole) {
  if (auto f = DecodeJsonText(text, JsonSink(rec), extent)) return std::move(f->message);
  return std::nullopt;
}

// Parses text holding exactly one JSON value into a document, for the tools
// that look into one.
Error ParseJson(std::string_view text, boost::json::value& out);

}  // namespace kestrune
