# The HMAC keys of the integrity test, one for the user-mode libraries and one for the driver:
# build settings, 64 hexadecimal digits each. The module and the sealing tool (tools/ferroseal)
# take them from here; override them when configuring a release build.
set(FERRO_USER_INTEGRITY_KEY "5f8a1c3e9b7d24660e1f4a2c8d3b5e7f91a2c4e6f80b1d3f5a7c9e0b2d4f6a8c"
    CACHE STRING "Integrity key of ferrolib and ferrolib2: 64 hexadecimal digits")
set(FERRO_KERNEL_INTEGRITY_KEY "c3a95e17f2086bd4493e7a0c85f1d26b7e0a4c9d31f5b8e62d7c0a94b1e3f658"
    CACHE STRING "Integrity key of ferrodrv: 64 hexadecimal digits")
foreach(key FERRO_USER_INTEGRITY_KEY FERRO_KERNEL_INTEGRITY_KEY)
  if(NOT ${key} MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${key} must be 64 hexadecimal digits")
  endif()
  string(LENGTH "${${key}}" length)
  if(NOT length EQUAL 64)
    message(FATAL_ERROR "${key} must be 64 hexadecimal digits")
  endif()
endforeach()
