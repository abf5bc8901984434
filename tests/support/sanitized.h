#pragma once

// Sanitizers keep freed memory in quarantine and reserve shadow memory: tests make no memory
// bounds, address-space caps or checks of memory given back under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZED 1
#endif
#endif
#ifndef VELMORA_SANITIZED
#define VELMORA_SANITIZED 0
#endif
