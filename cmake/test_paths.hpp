// Force-included into every test binary: where the sources and the build
// tree are. The paths live in one generated object (qm_test_paths), so the
// test sources preprocess to the same text in every clone and a fresh clone
// in another folder still hits the shared compiler cache.
#pragma once

extern "C" const char* qm_test_source_dir() noexcept;
extern "C" const char* qm_test_binary_dir() noexcept;

#define QM_SOURCE_DIR (::qm_test_source_dir())
#define QM_BINARY_DIR (::qm_test_binary_dir())
