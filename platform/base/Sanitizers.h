#pragma once

// BASE_HEAP_SANITIZED is 1 in a build whose sanitizer serves every allocation
// and watches for crashes itself (AddressSanitizer, ThreadSanitizer), with
// g++ and with clang alike; else 0.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BASE_HEAP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BASE_HEAP_SANITIZED 1
#endif
#endif
#ifndef BASE_HEAP_SANITIZED
#define BASE_HEAP_SANITIZED 0
#endif
