// Random documents and edits, checked against an independent JSON parser: every edit must give
// well-formed JSON equal to the same edit made on the parsed document, and must leave the bytes
// around the edited value alone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "internal/jsonpath/jsonpath.h"

namespace voq::internal::jsonpath {
namespace {

using nlohmann::json;
using Token = std::variant<std::string, std::size_t>;
using Location = std::vector<Token>;

// All draws come from one seeded engine, so a failing round comes back on the next run of the same
// build. Adding, removing or reordering a draw changes every document after it.
class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  // Gives 0 to n - 1. n must be at least 1, because the distribution does not allow an upper bound
  // below the lower one.
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  // Three times in four the name comes from the list, which holds names that collide with path
  // syntax: dots, backslashes, digits, "-1", "#" and the empty name. Otherwise it is one to six
  // random letters.
  std::string Key() {
    static const char* const kKeys[] = {
        "a", "b",   "name",      "0",       "12",    "-1", "#",  "x.y", "a\\b", "q\"k", "\xc3\xbc", "\xf0\x9f\x98\x80",
        "",  "<&>", "tab\there", "desired", "state", "x.", ".y", "1.2"};
    if (Below(4) == 0) {
      std::string key;
      for (int i = Below(6); i >= 0; --i) key.push_back(static_cast<char>('a' + Below(26)));
      return key;
    }
    return kKeys[Below(static_cast<int>(std::size(kKeys)))];
  }

  // Draws 5, 6 and 7 all fall to the default, so three scalars in eight are strings.
  json Scalar() {
    switch (Below(8)) {
      case 0:
        return nullptr;
      case 1:
        return Below(2) == 0;
      case 2:
        return std::uniform_int_distribution<std::int64_t>(-1000000, 1000000)(random_);
      case 3:
        // The full unsigned range is used, so about half of these numbers lie above the int64
        // maximum.
        return std::uniform_int_distribution<std::uint64_t>()(random_);
      case 4:
        return std::uniform_real_distribution<double>(-1e6, 1e6)(random_);
      default: {
        static const char* const kPieces[] = {"a",  " ",    "\"",          "\\",           "/",
                                              "\n", "\x01", "\xc3\xa9",    "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                              "<",  "&",    "\xe2\x80\xa8"};
        // Zero to five pieces are joined, so the empty string occurs, and so do quotes, control
        // characters and UTF-8 sequences of two to four bytes next to each other.
        std::string text;
        for (int i = Below(6); i > 0; --i) text += kPieces[Below(static_cast<int>(std::size(kPieces)))];
        return text;
      }
    }
  }

  json Value(int depth = 0) {
    // The top is always an object or array, so there is something to walk into. Below it half the
    // draws are scalars, and depth 4 gives only scalars, which bounds the recursion.
    const int kind = depth >= 4 ? 2 : Below(depth == 0 ? 2 : 4);
    if (kind == 0) {
      json object = json::object();
      // A name drawn twice overwrites its earlier member, so generated documents hold no duplicate
      // members.
      for (int i = Below(5); i > 0; --i) object[Key()] = Value(depth + 1);
      return object;
    }
    if (kind == 1) {
      json array = json::array();
      for (int i = Below(5); i > 0; --i) array.push_back(Value(depth + 1));
      return array;
    }
    return Scalar();
  }

  // The same value in one of several layouts, with or without \u escapes for non-ASCII text.
  std::string Dump(const json& value) {
    // An indent of -1 is the parser's compact layout; being listed twice, it makes up a third of
    // the dumps.
    static const int kIndents[] = {-1, -1, 0, 1, 2, 4};
    return value.dump(kIndents[Below(6)], ' ', Below(2) == 0);
  }

  std::string Blank() {
    static const char* const kBlanks[] = {"", "", " ", "\n", "\t \r\n"};
    return kBlanks[Below(5)];
  }

 private:
  std::mt19937 random_;
};

// Lists the location of the value itself and then of everything inside it, so the list always has
// at least the root. The location is one shared stack: each push is undone before the next
// sibling.
void Collect(const json& value, Location& at, std::vector<Location>& out) {
  out.push_back(at);
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      at.emplace_back(key);
      Collect(member, at, out);
      at.pop_back();
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      at.emplace_back(i);
      Collect(value[i], at, out);
      at.pop_back();
    }
  }
}

std::string PathOf(const Location& location) {
  std::string path;
  // The dot goes before every segment but the first, even an empty one, so the location a, "" is
  // spelled "a.".
  for (std::size_t i = 0; i < location.size(); ++i) {
    if (i > 0) path.push_back('.');
    if (const auto* index = std::get_if<std::size_t>(&location[i])) {
      path += std::to_string(*index);
      continue;
    }
    for (const char c : std::get<std::string>(location[i])) {
      // Unescaped, the name x.y would be read as two segments, and a backslash would swallow the
      // character after it.
      if (c == '.' || c == '\\') path.push_back('\\');
      path.push_back(c);
    }
  }
  return path;
}

// Tokens are appended unescaped and the library does its own escaping, so the expected place does
// not depend on PathOf being right.
json::json_pointer PointerOf(const Location& location) {
  json::json_pointer pointer;
  for (const auto& token : location) {
    if (const auto* index = std::get_if<std::size_t>(&token)) {
      pointer /= *index;
    } else {
      pointer /= std::get<std::string>(token);
    }
  }
  return pointer;
}

// Each round reads, replaces, extends and deletes at one random location. Every edit starts from
// the same original text and never from an earlier result, so the checks do not influence one
// another.
TEST(JsonPathProperty, RandomReadsAndEditsAgreeWithAParser) {
  Generator generate(20240611);
  for (int round = 0; round < 3000; ++round) {
    const json document = generate.Value();
    const std::string text = generate.Blank() + generate.Dump(document) + generate.Blank();
    SCOPED_TRACE(text);
    ASSERT_TRUE(Valid(text));

    std::vector<Location> locations;
    Location at;
    Collect(document, at, locations);
    const Location& target = locations[static_cast<std::size_t>(generate.Below(static_cast<int>(locations.size())))];
    const std::string path = PathOf(target);
    if (path.empty()) continue;  // the root, or a single empty name: no path spells them
    SCOPED_TRACE(path);
    const json::json_pointer pointer = PointerOf(target);

    // Reading gives the value exactly as written.
    const Value found = Get(text, path);
    ASSERT_TRUE(found.exists);
    EXPECT_EQ(json::parse(found.raw), document.at(pointer));
    if (found.type == Type::String) {
      EXPECT_EQ(found.str(), document.at(pointer).get<std::string>());
    }
    // The found value views the text, so this difference of pointers is the number of bytes before
    // it.
    const auto offset = static_cast<std::size_t>(found.raw.data() - text.data());

    // Replacing touches the value's bytes only.
    const json replacement = generate.Value(1);
    const std::string replacement_text = generate.Dump(replacement);
    // The blanks around the replacement must vanish: the suffix check below counts only the bytes
    // of replacement_text.
    const auto replaced = Set(text, path, generate.Blank() + replacement_text + generate.Blank());
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
    EXPECT_EQ(replaced->substr(0, offset), text.substr(0, offset));
    // The rest is compared from behind the new value in the result and from behind the old value
    // in the source, as the two may differ in length.
    EXPECT_EQ(replaced->substr(offset + replacement_text.size()), text.substr(offset + found.raw.size()));
    json expected = document;
    expected.at(pointer) = replacement;
    EXPECT_EQ(json::parse(*replaced), expected);
    EXPECT_EQ(json::parse(Get(*replaced, path).raw), replacement);

    // Adding a member to an object, or appending to an array.
    const json& container = document.at(pointer);
    if (container.is_object() || container.is_array()) {
      Location grown = target;
      expected = document;
      if (container.is_object()) {
        std::string key = generate.Key();
        while (key.empty() || container.contains(key)) key += "n";
        grown.emplace_back(key);
        expected.at(pointer)[key] = replacement;
      } else {
        // The index one past the last element is the place where Set appends.
        grown.emplace_back(container.size());
        expected.at(pointer).push_back(replacement);
      }
      const auto added = Set(text, PathOf(grown), replacement_text);
      ASSERT_TRUE(added.has_value()) << added.error().message();
      EXPECT_EQ(json::parse(*added), expected);
      EXPECT_EQ(json::parse(Get(*added, PathOf(grown)).raw), replacement);
    }

    // Deleting removes exactly that member or element.
    const auto deleted = Delete(text, path);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    expected = document;
    // The parent exists because the root was skipped above. Whether it is an array or an object
    // follows from the kind of the last token, which picks the matching erase.
    json& parent = expected.at(pointer.parent_pointer());
    if (const auto* index = std::get_if<std::size_t>(&target.back())) {
      parent.erase(*index);
    } else {
      parent.erase(std::get<std::string>(target.back()));
    }
    EXPECT_EQ(json::parse(*deleted), expected);
  }
}

// The other parser refuses two things that Go (and so this reader) accepts: lone surrogate
// escapes, and numbers beyond the range of a double.
bool ComparableWithParser(const std::string& text) {
  if (text.find("\\u") != std::string::npos) return false;
  // A number out of range derives from the general exception, so it has to be caught first. Plain
  // syntax errors fall through to true, since both readers ought to refuse such texts.
  try {
    const json parsed = json::parse(text);
  } catch (const json::out_of_range&) {
    return false;
  } catch (const json::exception&) {
  }
  return true;
}

// One to three random byte edits per round mostly break the text but sometimes leave it valid, so
// both branches below get exercised.
TEST(JsonPathProperty, DamagedTextIsJudgedLikeAParserAndNeverOverrun) {
  Generator generate(7);
  static const char kBytes[] = "{}[],:\"\\ 0-1.eE+tfnu\x01\x80\xc3\xff";
  for (int round = 0; round < 20000; ++round) {
    std::string text = generate.Dump(generate.Value());
    for (int edits = 1 + generate.Below(3); edits > 0; --edits) {
      // The position may equal the size, which lets an insertion append; erasing and overwriting
      // skip that position.
      const auto position = static_cast<std::size_t>(generate.Below(static_cast<int>(text.size()) + 1));
      switch (generate.Below(3)) {
        case 0:
          if (position < text.size()) text.erase(position, 1);
          break;
        case 1:
          // The - 1 leaves out the literal's terminating NUL, so that byte is never inserted.
          text.insert(position, 1, kBytes[generate.Below(sizeof kBytes - 1)]);
          break;
        default:
          if (position < text.size()) text[position] = kBytes[generate.Below(sizeof kBytes - 1)];
          break;
      }
    }
    SCOPED_TRACE(text);
    // An exact-size copy, so that a sanitizer build catches any read past the end.
    const std::vector<char> exact(text.begin(), text.end());
    const std::string_view view(exact.data(), exact.size());
    const bool valid = Valid(view);
    if (ComparableWithParser(text)) {
      EXPECT_EQ(valid, json::accept(text));
    }
    const Value value = Get(view, "a.0");
    // Erasing can shrink {} to nothing. Such texts are invalid for reading, yet Set takes them as
    // {} and Delete hands them back unchanged.
    const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!valid) {
      EXPECT_FALSE(value.exists);
      // A blank text counts as an empty object for edits.
      EXPECT_EQ(Set(view, "a.0", "1").has_value(), blank);
      EXPECT_EQ(Delete(view, "a").has_value(), blank);
    } else {
      (void)value.str();
      value.for_each([](const Value& key, const Value& member) { (void)(key.str() + member.str()); });
      EXPECT_TRUE(Delete(view, "a.0").has_value());
      const auto set = Set(view, "a.0", "1");
      // Set may still refuse a valid document: the segment a is no index when the top value is an
      // array. Delete just above succeeds there, because its path leads nowhere.
      if (set.has_value()) {
        EXPECT_TRUE(Valid(*set));
      }
    }
  }
}

}  // namespace
}  // namespace voq::internal::jsonpath
