// The libzip functions the archivers call, loaded when first called.
//
// libzip brings libcrypto with it, and binding both at start-up costs a
// run about a millisecond; a pkzip run that makes a new archive never
// reads one and needs neither. Each function below has libzip's own
// declaration (zip.h) and forwards to libzip's definition, found in the
// library opened on the first call. Linked with --as-needed, the programs
// then carry no start-up dependency on libzip; a libzip function not
// listed here still links, from libzip itself, and is bound at start-up
// as before.
#include <dlfcn.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>

#ifndef KX_LIBZIP_SONAME
#define KX_LIBZIP_SONAME "libzip.so.4"
#endif

namespace {

// A broken installation: nothing can be read without libzip.
[[noreturn]] void Unusable(const char* what) {
  const char* why = dlerror();
  const char* parts[] = {"cannot use " KX_LIBZIP_SONAME ": ", what, ": ",
                         why != nullptr ? why : "not found", "\n"};
  for (const char* p : parts) {
    if (::write(STDERR_FILENO, p, std::strlen(p)) < 0) break;
  }
  ::_exit(1);
}

void* Libzip() {
  static void* const handle = [] {
    void* h = ::dlopen(KX_LIBZIP_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) Unusable("dlopen");
    return h;
  }();
  return handle;
}

// libzip's own definition of `name`; looked up in the library's scope, so
// never this file's forwarder of the same name.
template <typename F>
F* Real(const char* name) {
  void* p = ::dlsym(Libzip(), name);
  if (p == nullptr) Unusable(name);
  return reinterpret_cast<F*>(p);
}

}  // namespace

// The function pointer is looked up once per function; after that a call
// costs one indirect jump, as through the PLT.
#define KX_LIBZIP_FORWARD(ret, name, params, args)          \
  extern "C" ret name params {                              \
    static const auto real = Real<decltype(::name)>(#name); \
    return real args;                                       \
  }

KX_LIBZIP_FORWARD(zip_t*, zip_open, (const char* path, int flags, int* errorp),
                  (path, flags, errorp))
KX_LIBZIP_FORWARD(zip_t*, zip_fdopen, (int fd, int flags, int* errorp), (fd, flags, errorp))
KX_LIBZIP_FORWARD(void, zip_discard, (zip_t * za), (za))
KX_LIBZIP_FORWARD(const char*, zip_strerror, (zip_t * za), (za))
KX_LIBZIP_FORWARD(void, zip_error_init_with_code, (zip_error_t * e, int code), (e, code))
KX_LIBZIP_FORWARD(const char*, zip_error_strerror, (zip_error_t * e), (e))
KX_LIBZIP_FORWARD(void, zip_error_fini, (zip_error_t * e), (e))
KX_LIBZIP_FORWARD(zip_int64_t, zip_get_num_entries, (zip_t * za, zip_flags_t flags), (za, flags))
KX_LIBZIP_FORWARD(const char*, zip_get_name, (zip_t * za, zip_uint64_t idx, zip_flags_t flags),
                  (za, idx, flags))
KX_LIBZIP_FORWARD(void, zip_stat_init, (zip_stat_t * st), (st))
KX_LIBZIP_FORWARD(int, zip_stat_index,
                  (zip_t * za, zip_uint64_t idx, zip_flags_t flags, zip_stat_t* st),
                  (za, idx, flags, st))
KX_LIBZIP_FORWARD(const zip_uint8_t*, zip_file_extra_field_get_by_id,
                  (zip_t * za, zip_uint64_t idx, zip_uint16_t id, zip_uint16_t n,
                   zip_uint16_t* length, zip_flags_t flags),
                  (za, idx, id, n, length, flags))
KX_LIBZIP_FORWARD(int, zip_file_get_external_attributes,
                  (zip_t * za, zip_uint64_t idx, zip_flags_t flags, zip_uint8_t* opsys,
                   zip_uint32_t* attributes),
                  (za, idx, flags, opsys, attributes))
KX_LIBZIP_FORWARD(zip_file_t*, zip_fopen_index, (zip_t * za, zip_uint64_t idx, zip_flags_t flags),
                  (za, idx, flags))
KX_LIBZIP_FORWARD(zip_int64_t, zip_fread, (zip_file_t * f, void* buf, zip_uint64_t n), (f, buf, n))
KX_LIBZIP_FORWARD(zip_int8_t, zip_fseek, (zip_file_t * f, zip_int64_t offset, int whence),
                  (f, offset, whence))
KX_LIBZIP_FORWARD(const char*, zip_file_strerror, (zip_file_t * f), (f))
KX_LIBZIP_FORWARD(int, zip_fclose, (zip_file_t * f), (f))
