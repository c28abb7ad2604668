// Included ahead of everything in the libFuzzer build of this target, which
// compiles the TOML parser in: its internal checks are made as in the
// release library moleway links, which reports a bad key (a table header
// such as "[:x]") as a parse error. Its debug assertion on that key would
// abort instead and stop every run on a case the real program handles.
#pragma once
#define TOML_ASSERT(expr) static_assert(true)
