/*
 * Turns the Python document argument into a DocumentBytes. A bytes object is viewed in place, a
 * str with no encoding declaration is copied as UTF-8 (Refused when it declares one), and another
 * buffer object is copied. Anything else keeps the default kind Other.
 */
#include "velquin/documents/document_input.hpp"

#include "velquin/core/gil.hpp"
#include "velquin/core/py.hpp"
#include "velquin/core/xml.hpp"

namespace velquin::documents {

// lxml's test of a str for an XML declaration that names an encoding, matched
// by the host's re as lxml matches it.
static constexpr const char* kEncodingDeclaration =
    R"(^(<\?xml[^>]+)\s+encoding\s*=\s*["\'][^"\']*["\'](\s*\?>|))";

void take_thread_state() {
    velquin::take_thread_state();
    xml::take_thread_state();
}

DocumentBytes read_document(py::handle obj) {
    take_thread_state();
    DocumentBytes in;
    PyObject* o = obj.ptr();
    if (PyBytes_Check(o)) {
        in.kind = DocumentBytes::Kind::Bytes;
        in.view_ = std::string_view(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    } else if (PyUnicode_Check(o)) {
        // re.match gives None when nothing matches. A str starting '<?xml version="1.0"
        // encoding="utf-8"?>' matches, so it is Refused.
        py::object declared = module_attr("re", "match")(kEncodingDeclaration, obj);
        if (!declared.is_none()) {
            in.kind = DocumentBytes::Kind::Refused;
        } else {
            in.kind = DocumentBytes::Kind::Text;
            in.copy_ = to_utf8(obj);
            in.owned_ = true;
        }
    } else if (PyObject_CheckBuffer(o)) {
        Py_buffer buf;
        // A failed request leaves the Python error set; throwing error_already_set carries it to
        // the caller.
        if (PyObject_GetBuffer(o, &buf, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        // Copying may throw std::bad_alloc, so the buffer is released before rethrowing and the
        // view is never left held.
        try {
            in.copy_.assign(static_cast<const char*>(buf.buf), static_cast<size_t>(buf.len));
        } catch (...) {
            PyBuffer_Release(&buf);
            throw;
        }
        PyBuffer_Release(&buf);
        in.kind = DocumentBytes::Kind::Bytes;
        in.owned_ = true;
    }
    return in;
}

DocumentBytes read_parseable(py::handle obj) {
    try {
        return read_document(obj);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return DocumentBytes();
    }
}

}  // namespace velquin::documents
