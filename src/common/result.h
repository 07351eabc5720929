#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <utility>

namespace kestrune {

// The outcome of an operation that produces a value: the value, or the text
// of its failure (the same kind of text an `Error` carries).
template <class T>
using Result = boost::system::result<T, std::string>;

// A failed Result of whatever type the context asks for:
// `return Failure("dial tcp ...");`.
struct Failure {
  std::string text;
  template <class T>
  operator Result<T>() && {
    return Result<T>(boost::system::in_place_error, std::move(text));
  }
};

}  // namespace kestrune
