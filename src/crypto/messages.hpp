// The texts sealing and opening raise with.
#pragma once
#include <Python.h>

#include "module/ref.hpp"

namespace quorvel::crypto::messages {

inline constexpr const char* plaintext_empty = "明文子图为空";
inline constexpr const char* password_empty = "密码不能为空";
inline constexpr const char* password_required = "当前黑盒为加密状态，请输入 Password";
inline constexpr const char* password_wrong = "Password 不正确或密文已损坏";
// a PBKDF2 iteration count that no 32-bit int holds
Ref count_beyond_32_bits(PyObject* iterations);
// "PBKDF2 迭代次数超出上限: {iterations}": a stored payload asking for more than the cap
Ref count_beyond_cap(PyObject* iterations);

}  // namespace quorvel::crypto::messages
