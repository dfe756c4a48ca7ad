// Whether the tests were built with the address sanitizer, whose shadow
// memory needs an address space without a limit.
#ifndef TESTS_SANITIZER_H_
#define TESTS_SANITIZER_H_

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

#endif  // TESTS_SANITIZER_H_
