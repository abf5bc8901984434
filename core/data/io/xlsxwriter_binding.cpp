#include "core/data/io/xlsxwriter_binding.h"

#include "core/base/vmr_error.h"

#include <dlfcn.h>
#include <link.h>

#include <mutex>

#ifndef VELMORA_XLSXWRITER_SONAME
#define VELMORA_XLSXWRITER_SONAME "libxlsxwriter.so"
#endif

namespace velmoracore::xlsx {

namespace {

template <typename F>
void bind(void *handle, F &slot, const char *name)
{
    void *f = dlsym(handle, name);
    if (!f)
        throw IOError(QStringLiteral("The Excel writer library lacks %1").arg(QString::fromLatin1(name)));
    slot = reinterpret_cast<F>(f);
}

using CtypeInit = void (*)();
CtypeInit g_ctype_init = nullptr;

XlsxWriterApi load()
{
    // A namespace of its own, with its own minizip: RTLD_DEEPBIND is not enough once another
    // library (Qt WebEngine) has loaded the system minizip, whose calls then already land in
    // QuaZip's copies. The sanitizers' runtimes refuse RTLD_DEEPBIND anyway. The namespace's C
    // library keeps the "C" locale whatever the application's, so numbers are written with a dot.
    void *h = dlmopen(LM_ID_NEWLM, VELMORA_XLSXWRITER_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!h)
        throw IOError(QStringLiteral("The Excel writer library could not be loaded: %1")
                          .arg(QString::fromLocal8Bit(dlerror())));
    // That C library sets its per-thread character tables only on the threads it starts itself;
    // on ours they are null until its own initialiser runs (isalnum would crash).
    Lmid_t lmid{};
    void *libc = dlinfo(h, RTLD_DI_LMID, &lmid) == 0 ? dlmopen(lmid, "libc.so.6", RTLD_NOW | RTLD_NOLOAD) : nullptr;
    g_ctype_init = libc ? reinterpret_cast<CtypeInit>(dlsym(libc, "__ctype_init")) : nullptr;
    if (!g_ctype_init)
        throw IOError(QStringLiteral("The Excel writer library could not be prepared for this thread"));
    XlsxWriterApi api{};
#define VELMORA_BIND(name) bind(h, api.name, #name)
    VELMORA_BIND(workbook_new);
    VELMORA_BIND(workbook_new_opt);
    VELMORA_BIND(workbook_add_worksheet);
    VELMORA_BIND(workbook_add_format);
    VELMORA_BIND(workbook_close);
    VELMORA_BIND(format_set_bold);
    VELMORA_BIND(format_set_num_format);
    VELMORA_BIND(format_set_num_format_index);
    VELMORA_BIND(worksheet_write_string);
    VELMORA_BIND(worksheet_write_number);
    VELMORA_BIND(worksheet_write_boolean);
    VELMORA_BIND(worksheet_write_datetime);
    VELMORA_BIND(worksheet_write_formula_num);
    VELMORA_BIND(worksheet_hide);
    VELMORA_BIND(lxw_strerror);
#undef VELMORA_BIND
    return api; // the library stays loaded for the life of the process
}

} // namespace

const XlsxWriterApi &xlsxwriter()
{
    static std::once_flag once;
    static XlsxWriterApi api;
    std::call_once(once, [] { api = load(); }); // a failed load throws and is tried again next time
    thread_local bool thread_ready = false;
    if (!thread_ready) {
        g_ctype_init();
        thread_ready = true;
    }
    return api;
}

} // namespace velmoracore::xlsx
