#pragma once

// Sanitizers keep freed memory in quarantine and reserve shadow memory: tests make no memory
// bounds, address-space caps or checks of memory given back under them. A test function that is
// only such a check is left out of the sanitized build (#if !VELMORA_SANITIZED_BUILD around its
// slot and its body: velmora_test defines it for moc as well, which knows no compiler's
// __SANITIZE_*__), so that it shows as no skip.
#if defined(VELMORA_SANITIZED_BUILD) && VELMORA_SANITIZED_BUILD
#define VELMORA_SANITIZED 1
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZED 1
#endif
#endif
#ifndef VELMORA_SANITIZED
#define VELMORA_SANITIZED 0
#endif
