// Call-stack capture as bare return addresses, and their later resolution to functions,
// source files and lines from the program's debug information. Capturing is cheap;
// resolving reads debug information and is done only when a text is asked for.
// All functions are safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ndfs::errors {

// Return addresses of the calling thread's active calls, innermost first, at most `max`.
// The list starts at `from`, a return address that the public entry point took with
// __builtin_return_address(0), so that frames of the capturing machinery never show;
// when `from` is not on the stack the list starts at the caller of CaptureStack.
std::vector<std::uintptr_t> CaptureStack(const void* from, std::size_t max);

// One logical frame of a return address. Inlined calls give several logical frames for
// one address, innermost first.
struct ResolvedFrame {
  std::string function;  // demangled full name; empty when no function is known
  std::string file;      // source file as recorded in the debug information; may be empty
  int line = 0;          // line of the call; 0 when unknown
  // True when the address lies in the C or C++ run-time libraries (libc, libstdc++,
  // libgcc, the dynamic loader), whose frames are never of interest to an operator.
  bool runtimeLibrary = false;
};

// Resolves the call that the return address `returnAddress` comes back to: the position
// looked up is the address minus one, which lies inside the call instruction. Never
// empty: an unknown address gives one frame with empty function and file.
std::vector<ResolvedFrame> ResolveReturnAddress(std::uintptr_t returnAddress);

// The function's short name: no return type, namespace path, parameter list or clone
// suffix. Names of types are kept before a member's name ("JuiceFsDriver::Init"); in this
// code base namespaces are lower case and types upper camel case, which is what tells
// them apart. A name without "::" (such as "main") stays whole.
std::string ShortFunctionName(std::string_view fullName);

}  // namespace ndfs::errors
