// A rule of the kernel dialect that the compiler cannot check: a thread-loop
// body (KX_FOR_EACH_THREAD) never leaves the loop with `break` or `return`.
// On the CPU device the loop runs all threads of the block, so a `return`
// would end the whole block and a `break` would skip the threads after it;
// on a GPU either ends one thread only. Checked over every file of src/.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct token {
  std::string text;
  int line;
};

// identifiers, numbers and single punctuation characters; comments, strings
// and preprocessor lines dropped
std::vector<token> tokenize(const std::string& src) {
  std::vector<token> out;
  int line = 1;
  bool line_start = true;
  for (size_t i = 0; i < src.size();) {
    const char c = src[i];
    if (c == '\n') {
      ++line, ++i, line_start = true;
      continue;
    }
    if (std::isspace((unsigned char)c)) {
      ++i;
      continue;
    }
    if (line_start && c == '#') {  // to the end of the line, with continuations
      while (i < src.size() && src[i] != '\n') {
        if (src[i] == '\\' && i + 1 < src.size() && src[i + 1] == '\n') ++line, ++i;
        ++i;
      }
      continue;
    }
    line_start = false;
    if (src.compare(i, 2, "//") == 0) {
      while (i < src.size() && src[i] != '\n') ++i;
      continue;
    }
    if (src.compare(i, 2, "/*") == 0) {
      const size_t end = src.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? src.size() : end + 2;
      for (; i < stop; ++i) line += src[i] == '\n';
      continue;
    }
    if (c == '"' || c == '\'') {
      for (++i; i < src.size() && src[i] != c; ++i) {
        if (src[i] == '\\') ++i;
      }
      ++i;
      out.push_back({"\"\"", line});
      continue;
    }
    if (std::isalnum((unsigned char)c) || c == '_') {
      size_t j = i;
      while (j < src.size() && (std::isalnum((unsigned char)src[j]) || src[j] == '_')) ++j;
      out.push_back({src.substr(i, j - i), line});
      i = j;
      continue;
    }
    out.push_back({std::string(1, c), line});
    ++i;
  }
  return out;
}

// A small statement walker over the body of each thread loop: `break` is
// allowed inside a loop or switch nested in the body, `return` inside a
// lambda nested in it; anything else leaving the body is reported.
class thread_loop_checker {
 public:
  thread_loop_checker(const std::vector<token>& t, std::vector<std::string>* faults,
                      const std::string& file)
      : t_(t), faults_(faults), file_(file) {}

  void run() {
    for (size_t i = 0; i + 1 < t_.size(); ++i) {
      if (t_[i].text != "KX_FOR_EACH_THREAD" || t_[i + 1].text != "(") continue;
      size_t at = skip_group(i + 1);  // past the loop variable
      statement(at, false, false);
    }
  }

 private:
  const std::string& text(size_t i) const {
    static const std::string end;
    return i < t_.size() ? t_[i].text : end;
  }

  // i at an opening ( [ {: returns the index past its partner
  size_t skip_group(size_t i) const {
    int depth = 0;
    for (; i < t_.size(); ++i) {
      const std::string& s = t_[i].text;
      if (s == "(" || s == "[" || s == "{") ++depth;
      if (s == ")" || s == "]" || s == "}") {
        if (--depth == 0) return i + 1;
      }
    }
    return i;
  }

  void fault(size_t i, const std::string& what) {
    faults_->push_back(file_ + ":" + std::to_string(t_[i].line) + ": " + what +
                       " inside a KX_FOR_EACH_THREAD body");
  }

  // One statement from i; returns the index past it.
  size_t statement(size_t i, bool in_loop, bool in_lambda) {
    const std::string& s = text(i);
    if (s == "{") {
      ++i;
      while (i < t_.size() && text(i) != "}") i = statement(i, in_loop, in_lambda);
      return i + 1;
    }
    if (s == "for" || s == "while" || s == "switch") {
      return statement(skip_group(i + 1), true, in_lambda);
    }
    if (s == "do") {
      i = statement(i + 1, true, in_lambda);
      return expression(i, in_loop, in_lambda);  // while (...);
    }
    if (s == "if") {
      i = skip_group(i + 1);
      if (text(i) == "constexpr") ++i;
      i = statement(i, in_loop, in_lambda);
      if (text(i) == "else") i = statement(i + 1, in_loop, in_lambda);
      return i;
    }
    if (s == "case") {  // case X: statement
      while (i < t_.size() && text(i) != ":") ++i;
      return statement(i + 1, in_loop, in_lambda);
    }
    if (s == "default" && text(i + 1) == ":") return statement(i + 2, in_loop, in_lambda);
    if (s == "break" && !in_loop) fault(i, "break");
    if (s == "return" && !in_lambda) fault(i, "return");
    return expression(i, in_loop, in_lambda);
  }

  // to the end of an expression statement (the ; at depth 0), walking
  // the bodies of the lambdas in it
  size_t expression(size_t i, bool in_loop, bool in_lambda) {
    int depth = 0;
    for (; i < t_.size(); ++i) {
      const std::string& s = t_[i].text;
      if (s == ";" && depth == 0) return i + 1;
      if (s == "}" && depth == 0) return i;  // the end of the enclosing block
      if (s == "[" && is_lambda(i)) {
        size_t j = skip_group(i);
        if (text(j) == "(") j = skip_group(j);
        while (j < t_.size() && text(j) != "{") ++j;  // mutable, -> type, ...
        i = statement(j, false, true) - 1;
        continue;
      }
      if (s == "(" || s == "[" || s == "{") ++depth;
      if (s == ")" || s == "]" || s == "}") --depth;
    }
    (void)in_loop, (void)in_lambda;
    return i;
  }

  // [ opens a lambda when it does not follow an operand (an index follows one)
  bool is_lambda(size_t i) const {
    if (i == 0) return true;
    const std::string& p = t_[i - 1].text;
    const bool operand =
        std::isalnum((unsigned char)p[0]) || p[0] == '_' || p == ")" || p == "]" || p == "\"\"";
    return !operand || p == "return";
  }

  const std::vector<token>& t_;
  std::vector<std::string>* faults_;
  std::string file_;
};

std::vector<std::string> check(const std::string& source, const std::string& file = "snippet") {
  std::vector<std::string> faults;
  const std::vector<token> tokens = tokenize(source);
  thread_loop_checker(tokens, &faults, file).run();
  return faults;
}

// The checker itself: what it must find and what it must let pass.
TEST(DialectRules, CheckerFindsLoopExitsAndAllowsNestedOnes) {
  struct snippet {
    const char* code;
    size_t faults;
  };
  const snippet cases[] = {
      {"KX_FOR_EACH_THREAD(t) { if (x[t] == 0) return; y[t] = 1; }", 1},
      {"KX_FOR_EACH_THREAD(t) { if (x[t] == 0) break; }", 1},
      {"KX_FOR_EACH_THREAD(t) if (t > 3) return;", 1},
      {"KX_FOR_EACH_THREAD(t) { { while (a) { } } return ; }", 1},
      {"KX_FOR_EACH_THREAD(t) { if (a) { } else { break; } }", 1},
      {"KX_FOR_EACH_THREAD(t) { if (a) continue; y[t] = 2; }", 0},
      {"KX_FOR_EACH_THREAD(t) { for (int i = 0; i < 4; ++i) if (x[i]) break; }", 0},
      {"KX_FOR_EACH_THREAD(t) { while (x) { if (y) break; } }", 0},
      {"KX_FOR_EACH_THREAD(t) { switch (t) { case 1: break; default: break; } }", 0},
      {"KX_FOR_EACH_THREAD(t) { switch (t) { case 1: return; } }", 1},
      {"KX_FOR_EACH_THREAD(t) { do { if (z) break; } while (w); }", 0},
      {"KX_FOR_EACH_THREAD(t) { auto f = [&](int v) { return v + 1; }; y[t] = f(t); }", 0},
      {"KX_FOR_EACH_THREAD(t) { y[t] = g([](int v) -> int { if (v) return 1; return 0; }); }", 0},
      {"KX_FOR_EACH_THREAD(t) { y[x[t]] = 1; /* return; */ z = \"break;\"; }  // return;", 0},
      {"void f() { if (a) return; }  KX_FOR_EACH_THREAD(t) { y[t] = 0; }", 0},
      {"KX_FOR_EACH_THREAD(t) { for (;;) { } } if (a) return;", 0},
  };
  for (const snippet& s : cases) EXPECT_EQ(check(s.code).size(), s.faults) << s.code;
}

TEST(DialectRules, NoThreadLoopInSrcLeavesItsBody) {
  int files = 0, loops = 0;
  std::vector<std::string> faults;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(KORVEX_SRC_DIR)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".cu")) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<token> tokens = tokenize(text.str());
    for (size_t i = 0; i + 1 < tokens.size(); ++i)
      loops += tokens[i].text == "KX_FOR_EACH_THREAD" && tokens[i + 1].text == "(";
    thread_loop_checker(tokens, &faults, entry.path().string()).run();
    ++files;
  }
  EXPECT_GT(files, 20);
  EXPECT_GT(loops, 5) << "the kernels' thread loops were found";
  for (const std::string& f : faults) ADD_FAILURE() << f;
}

}  // namespace
