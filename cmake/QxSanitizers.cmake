# QX_SANITIZE selects one instrumented build: "address" (ASan with UBSan) or "thread" (TSan).
set(QX_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE QX_SANITIZE PROPERTY STRINGS "" address thread)

if(QX_SANITIZE STREQUAL "address")
  set(_qx_san -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(QX_SANITIZE STREQUAL "thread")
  set(_qx_san -fsanitize=thread)
elseif(NOT QX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QX_SANITIZE must be empty, address or thread")
endif()

if(_qx_san)
  add_compile_options(${_qx_san} -fno-omit-frame-pointer)
  add_link_options(${_qx_san})
endif()

# Fuzzing builds give every target libFuzzer's coverage hooks; fuzz/ links the fuzzer itself.
if(QX_BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
