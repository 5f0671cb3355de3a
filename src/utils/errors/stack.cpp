#include "utils/errors/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace ndfs::errors {
namespace {

// Frames that the capture adds above the requested start point, with room to spare.
constexpr std::size_t kCaptureSlack = 16;

void ignoreBacktraceError(void*, const char*, int) {
  // Missing debug information is normal for the run-time libraries; the frame then
  // resolves without a file, which is all a caller needs to know.
}

backtrace_state* debugInfo() {
  // Created once and kept: the state caches the debug information it has read.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, ignoreBacktraceError, nullptr);
  return state;
}

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  if (name[0] != '_' || name[1] != 'Z') return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

bool inRuntimeLibrary(std::uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fname == nullptr) return false;
  std::string_view path(info.dli_fname);
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  static constexpr std::array<std::string_view, 7> kRuntime = {
      "libc.so", "libstdc++.so", "libgcc_s.so", "libm.so", "ld-linux", "libpthread.so", "libdl.so"};
  for (std::string_view name : kRuntime) {
    if (base.substr(0, name.size()) == name) return true;
  }
  return false;
}

int collectFrame(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* frames = static_cast<std::vector<ResolvedFrame>*>(data);
  ResolvedFrame frame;
  frame.function = demangle(function);
  frame.file = file ? file : "";
  frame.line = line;
  frames->push_back(std::move(frame));
  return 0;
}

void collectSymbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  if (name != nullptr) *static_cast<std::string*>(data) = demangle(name);
}

bool isOpen(char c) { return c == '(' || c == '<' || c == '[' || c == '{'; }
bool isClose(char c) { return c == ')' || c == '>' || c == ']' || c == '}'; }

// Position of the "operator" keyword at bracket depth 0, or npos. Operator names hold
// characters such as '<' and '(' that must not be read as brackets.
std::size_t findOperator(std::string_view s) {
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (isOpen(s[i])) ++depth;
    if (isClose(s[i])) --depth;
    if (depth != 0 || s.substr(i, 8) != "operator") continue;
    bool startsWord = i == 0 || s[i - 1] == ':' || s[i - 1] == ' ';
    std::size_t after = i + 8;
    bool endsWord = after == s.size() ||
                    !(std::isalnum(static_cast<unsigned char>(s[after])) || s[after] == '_');
    if (startsWord && endsWord) return i;
  }
  return std::string_view::npos;
}

void removeAll(std::string& s, std::string_view open, char close) {
  for (std::size_t at = s.find(open); at != std::string::npos; at = s.find(open, at)) {
    std::size_t end = s.find(close, at);
    if (end == std::string::npos) break;
    s.erase(at, end - at + 1);
  }
}

}  // namespace

[[gnu::noinline]] std::vector<std::uintptr_t> CaptureStack(const void* from, std::size_t max) {
  std::vector<void*> buffer(max + kCaptureSlack);
  int count = ::backtrace(buffer.data(), static_cast<int>(buffer.size()));
  // Entry 0 is this function's own return address; its caller is the fallback start.
  std::size_t start = count > 1 ? 1 : static_cast<std::size_t>(count);
  for (int i = 0; i < count; ++i) {
    if (buffer[i] == from) {
      start = static_cast<std::size_t>(i);
      break;
    }
  }
  std::vector<std::uintptr_t> stack;
  for (std::size_t i = start; i < static_cast<std::size_t>(count) && stack.size() < max; ++i) {
    stack.push_back(reinterpret_cast<std::uintptr_t>(buffer[i]));
  }
  return stack;
}

std::vector<ResolvedFrame> ResolveReturnAddress(std::uintptr_t returnAddress) {
  // The return address points after the call; the call itself is one byte earlier.
  std::uintptr_t pc = returnAddress - 1;
  std::vector<ResolvedFrame> frames;
  bool runtime = inRuntimeLibrary(pc);
  if (backtrace_state* state = debugInfo()) {
    backtrace_pcinfo(state, pc, collectFrame, ignoreBacktraceError, &frames);
    // The debug information may name a function without its scope; the symbol table
    // has the full name of the function that holds the address (the last, outermost
    // logical frame). Inlined frames keep the name from the debug information.
    std::string symbol;
    backtrace_syminfo(state, pc, collectSymbol, ignoreBacktraceError, &symbol);
    if (frames.empty()) frames.emplace_back();
    if (!symbol.empty()) frames.back().function = symbol;
  }
  if (frames.empty()) frames.emplace_back();
  for (ResolvedFrame& frame : frames) frame.runtimeLibrary = runtime;
  return frames;
}

std::string ShortFunctionName(std::string_view fullName) {
  std::string s(fullName);
  removeAll(s, " [clone ", ']');
  removeAll(s, "[abi:", ']');

  std::size_t op = findOperator(s);
  std::string head = op == std::string::npos ? s : s.substr(0, op);
  std::string opPart = op == std::string::npos ? "" : s.substr(op);
  std::string& tail = op == std::string::npos ? head : opPart;

  // Parameter list and the qualifiers after it.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (tail.size() > q.size() && tail.compare(tail.size() - q.size(), q.size(), q) == 0) {
        tail.erase(tail.size() - q.size());
        again = true;
      }
    }
  }
  if (!tail.empty() && tail.back() == ')') {
    int depth = 0;
    for (std::size_t i = tail.size(); i-- > 0;) {
      if (tail[i] == ')') ++depth;
      if (tail[i] == '(' && --depth == 0) {
        // "operator()" keeps its own brackets: only a list after it is parameters.
        if (&tail == &opPart && i <= 8) break;
        tail.erase(i);
        break;
      }
    }
  }

  // Return type: everything up to the last space outside brackets.
  int depth = 0;
  std::size_t nameStart = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (isOpen(head[i])) ++depth;
    if (isClose(head[i])) --depth;
    if (depth == 0 && head[i] == ' ') nameStart = i + 1;
  }
  head.erase(0, nameStart);

  std::vector<std::string> parts;
  depth = 0;
  std::size_t partStart = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (isOpen(head[i])) ++depth;
    if (isClose(head[i])) --depth;
    if (depth == 0 && head.compare(i, 2, "::") == 0) {
      parts.push_back(head.substr(partStart, i - partStart));
      partStart = i + 2;
      ++i;
    }
  }
  if (partStart < head.size()) parts.push_back(head.substr(partStart));
  if (!opPart.empty()) parts.push_back(opPart);
  if (parts.empty()) return s;

  // Keep from the first type name or enclosing function; namespaces are lower case.
  std::size_t first = parts.size() - 1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& p = parts[i];
    bool typeName = !p.empty() && std::isupper(static_cast<unsigned char>(p[0]));
    bool functionScope = p.find('(') != std::string::npos && p != "(anonymous namespace)";
    if (typeName || functionScope) {
      first = i;
      break;
    }
  }
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (!out.empty()) out += "::";
    out += parts[i];
  }
  return out;
}

}  // namespace ndfs::errors
