// SPDX-License-Identifier: BSD-3-Clause
// sanitized.h: whether the tests are built with AddressSanitizer, whose shadow memory and allocator
// (it copies blocks as they grow and keeps freed ones in quarantine) blur every peak-memory figure.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitized = true;
#else
constexpr bool addressSanitized = false;
#endif
#else
constexpr bool addressSanitized = false;
#endif
