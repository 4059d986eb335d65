#pragma once
// Owning references to OpenSSL objects. Copies take another reference (the objects are reference
// counted by OpenSSL), so a TLS configuration can be copied cheaply and shared between threads.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <utility>

namespace voq::pkg::voq::cert {

template <class T, int (*UpRef)(T*), void (*Free)(T*)>
class OpenSSLRef {
 public:
  OpenSSLRef() = default;
  // Takes over a reference the caller owns.
  explicit OpenSSLRef(T* owned) noexcept : ptr_(owned) {}
  OpenSSLRef(const OpenSSLRef& other) noexcept : ptr_(other.ptr_) {
    if (ptr_ != nullptr) UpRef(ptr_);
  }
  OpenSSLRef(OpenSSLRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  OpenSSLRef& operator=(OpenSSLRef other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~OpenSSLRef() {
    if (ptr_ != nullptr) Free(ptr_);
  }

  // A new reference to an object someone else owns.
  static OpenSSLRef Share(T* borrowed) noexcept {
    if (borrowed != nullptr) UpRef(borrowed);
    return OpenSSLRef(borrowed);
  }

  [[nodiscard]] T* get() const noexcept { return ptr_; }
  [[nodiscard]] T* release() noexcept { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

using X509Ref = OpenSSLRef<X509, X509_up_ref, X509_free>;
using PrivateKeyRef = OpenSSLRef<EVP_PKEY, EVP_PKEY_up_ref, EVP_PKEY_free>;
using CertPoolRef = OpenSSLRef<X509_STORE, X509_STORE_up_ref, X509_STORE_free>;
using SslCtxRef = OpenSSLRef<SSL_CTX, SSL_CTX_up_ref, SSL_CTX_free>;

// The oldest error on this thread's OpenSSL error queue as text (empty when there is none); the
// queue is cleared.
std::string TakeOpenSSLError();

// "what: reason" with the OpenSSL reason when there is one.
std::string OpenSSLFailure(std::string_view what);

}  // namespace voq::pkg::voq::cert
