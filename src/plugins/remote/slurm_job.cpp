// SlurmJob: the validated record of one Slurm job (or one task of an array job), a pydantic model built
// on KeltoPydanticModel whose fields carry the keys that `scontrol show jobid ... --oneline` prints as
// aliases. This file makes the class and its parsing operations; job_tracking.cpp and
// job_submission.cpp add the operations that run commands.
#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "register.hpp"
#include "remote/py_text.hpp"
#include "remote/slurm_api.hpp"
#include "surface/record_base.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace kelto {

namespace slurm_api {

namespace {

PyObject* g_jobClass = nullptr;  // lives as long as the interpreter
std::string g_separator;

// How a non-ASCII character reads inside a task number, by the interpreter's own character tables (the
// same that int() consults).
int classify_code_point(char32_t cp) {
    if (cp > 0x10FFFF) return slurm::kCodePointOther;
    const auto ch = static_cast<Py_UCS4>(cp);
    if (Py_UNICODE_ISSPACE(ch)) return slurm::kCodePointSpace;
    const int digit = Py_UNICODE_TODECIMAL(ch);
    return digit >= 0 ? digit : slurm::kCodePointOther;
}

// repr(text) cut to 200 characters, as the interpreter quotes bad literals in its messages.
std::string short_repr(std::string_view utf8) {
    py::object repr = py::repr(text::to_str(utf8));
    py::object cut = py::reinterpret_steal<py::object>(PyUnicode_Substring(repr.ptr(), 0, 200));
    if (!cut) throw py::error_already_set();
    return std::string(text::Utf8(cut).view());
}

bool is_absent_time_marker(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    for (const char* marker : {"Unknown", "None", "N/A"}) {
        if (PyUnicode_CompareWithASCIIString(value.ptr(), marker) == 0) return true;
    }
    return false;
}

[[noreturn]] void raise_invalid_datetime(py::handle value, py::error_already_set& cause) {
    raise_message_from(PyExc_ValueError, "Invalid datetime format: " + text::str_of(value), cause);
}

// datetime.datetime, a built-in type that lives as long as the interpreter.
py::handle datetime_type() {
    static PyObject* type = py::object(py::module_::import("datetime").attr("datetime")).release().ptr();
    return type;
}

// Validator of start_time and end_time, run before pydantic's own datetime conversion.
py::object parse_datetime(py::handle value) {
    if (value.is_none() || is_absent_time_marker(value)) return py::none();
    py::handle datetime = datetime_type();
    // A datetime is already what the field holds.
    if (py::isinstance(value, datetime)) return py::reinterpret_borrow<py::object>(value);
    try {
        // Numbers are POSIX timestamps (the serialized form), read as local time.
        if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return datetime.attr("fromtimestamp")(value);
        return datetime.attr("fromisoformat")(value);
    } catch (py::error_already_set& error) {
        // A timestamp out of the platform's range or text that is no ISO 8601 date-time.
        if (!error.matches(PyExc_Exception)) throw;
        raise_invalid_datetime(value, error);
    }
}

py::object parse_status(py::handle value) {
    return status_from(value);
}

// JSON form of the three times: seconds since the epoch.
py::object time_to_json(py::handle value) {
    if (py::isinstance(value, datetime_type())) return value.attr("timestamp")();
    return py::reinterpret_borrow<py::object>(value);
}

// JSON form of the state: the member's value.
py::object state_to_json(py::handle value) {
    if (state_of(value)) return value.attr("_value_");
    return py::reinterpret_borrow<py::object>(value);
}

py::object scontrol_command_of(py::handle jid) {
    require_str(jid, "jid");
    return text::to_str(slurm::scontrol_command(text::Utf8(jid).view()));
}

}  // namespace

py::handle slurm_job_class() {
    return g_jobClass;
}

namespace {
// Fields of the record: name, alias and the kind of value.
struct FieldDecl {
    const char* name;
    const char* alias;
    enum Kind { Text, OptionalText, State, OptionalTime, ParsedTime } kind;
    bool required;
};

constexpr FieldDecl kFields[] = {
    {"job_id", "JobId", FieldDecl::Text, true},
    {"state", "JobState", FieldDecl::State, true},
    {"array_job_id", "ArrayJobId", FieldDecl::OptionalText, false},
    {"array_task_id", "ArrayTaskId", FieldDecl::OptionalText, false},
    {"job_name", "JobName", FieldDecl::OptionalText, false},
    {"user_id", "UserId", FieldDecl::OptionalText, false},
    {"group_id", "GroupId", FieldDecl::OptionalText, false},
    {"exit_code", "ExitCode", FieldDecl::OptionalText, false},
    {"nodes", "NodeList", FieldDecl::OptionalText, false},
    {"submit_time", "SubmitTime", FieldDecl::OptionalTime, false},
    {"start_time", "StartTime", FieldDecl::ParsedTime, false},
    {"end_time", "EndTime", FieldDecl::ParsedTime, false},
    {"elapsed_time", "RunTime", FieldDecl::OptionalText, false},
    {"work_dir", "WorkDir", FieldDecl::OptionalText, false},
    {"command", "Command", FieldDecl::OptionalText, false},
    {"stdout_path", "StdOut", FieldDecl::OptionalText, false},
    {"stderr_path", "StdErr", FieldDecl::OptionalText, false},
    {"stdout_content", "StdOutContent", FieldDecl::OptionalText, false},
    {"stderr_content", "StdErrContent", FieldDecl::OptionalText, false},
    {"script_content", "SubmissionScript", FieldDecl::OptionalText, false},
};

// The interned text of a key that names a field (by alias or by name); null for any other key. An
// scontrol line holds some seventy keys, most of them unknown to the record, so the table is bucketed by
// length: an unknown key costs a length check and a compare or two.
PyObject* known_key(std::string_view key) {
    constexpr std::size_t kLongest = 24;
    using Bucket = std::vector<std::pair<std::string_view, PyObject*>>;
    static const auto* table = [] {
        auto* buckets = new std::array<Bucket, kLongest + 1>();
        for (const FieldDecl& field : kFields) {
            for (const char* text : {field.name, field.alias}) {
                const std::string_view view(text);
                (*buckets)[view.size()].emplace_back(view, interned(text));
            }
        }
        return buckets;
    }();
    if (key.empty() || key.size() > kLongest) return nullptr;
    for (const auto& [text, name] : (*table)[key.size()]) {
        if (text[0] == key[0] && std::memcmp(text.data() + 1, key.data() + 1, key.size() - 1) == 0) return name;
    }
    return nullptr;
}

// A SlurmJob from the keyword values of its fields, as SlurmJob(**values) builds it. The class defines no
// __init__ of its own, so its pydantic validator, called directly, runs the very same validation and
// makes the same instance, without the keyword-argument round trip through the model's __init__.
py::object build_job(py::handle values) {
    static const py::str validatorName = interned_str("__pydantic_validator__");
    static const py::str validateName = interned_str("validate_python");
    py::object validator = slurm_job_class().attr(validatorName);
    PyObject* job = PyObject_CallMethodOneArg(validator.ptr(), validateName.ptr(), values.ptr());
    if (job == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(job);
}

// The record of an scontrol text that is already stripped.
py::object parse_stripped(std::string_view text) {
    py::dict values;
    // A repeated key keeps its first place and its last value, as assigning into a dict does. The
    // record ignores keys that are neither a field's alias nor its name, so only those are passed on,
    // as the record's own interned names.
    slurm::for_each_scontrol_pair(text, [&](std::string_view key, std::string_view value) {
        PyObject* name = known_key(key);
        if (name == nullptr) return;
        if (PyDict_SetItem(values.ptr(), name, text::to_str(value).ptr()) < 0) throw py::error_already_set();
    });
    return build_job(values);
}
}  // namespace

const std::string& separator() {
    return g_separator;
}

const Names& names() {
    static const Names* interned = [] {
        const auto name = interned_str;
        return new Names{name("job_id"),       name("state"),          name("command"),        name("stdout_path"),
                         name("stderr_path"),  name("script_content"), name("stdout_content"), name("stderr_content"),
                         name("array_job_id"), name("array_task_id"),  name("completed"),      name("updateLogs")};
    }();
    return *interned;
}

py::object parse_scontrol_to_job(py::handle scontrol) {
    require_str(scontrol, "scontrol");
    py::object stripped = scontrol.attr("strip")();
    return parse_stripped(text::Utf8(stripped).view());
}

py::object parse_scontrol_text(std::string_view utf8) {
    const std::string_view stripped = slurm::strip_ascii_space(utf8);
    const auto non_ascii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
    // Non-ASCII text at either end may be white space in Python's sense (a no-break space, ...).
    if (!stripped.empty() && (non_ascii(stripped.front()) || non_ascii(stripped.back())))
        return parse_scontrol_to_job(text::to_str(utf8));
    return parse_stripped(stripped);
}

void set_field(py::handle job, py::handle name, py::handle value) {
    if (Py_TYPE(job.ptr()) != reinterpret_cast<PyTypeObject*>(slurm_job_class().ptr())) {
        if (PyObject_SetAttr(job.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    // What the model's own assignment does for a field of this record, which validates no assignment
    // and is not frozen: the value goes into the instance dictionary and the field counts as set.
    static const py::str fieldsSet = interned_str("__pydantic_fields_set__");
    PyObject* dict = PyObject_GenericGetDict(job.ptr(), nullptr);
    if (dict == nullptr) throw py::error_already_set();
    const int stored = PyDict_SetItem(dict, name.ptr(), value.ptr());
    Py_DECREF(dict);
    if (stored < 0) throw py::error_already_set();
    py::object marks = job.attr(fieldsSet);
    if (PySet_Add(marks.ptr(), name.ptr()) < 0) throw py::error_already_set();
}

void update_from_parsed(py::handle job, py::handle fresh) {
    if (Py_TYPE(fresh.ptr()) != reinterpret_cast<PyTypeObject*>(slurm_job_class().ptr())) {
        record_update(job, fresh);
        return;
    }
    // The plain dump of a record that the validator has just built is its instance dictionary: every
    // field by name, holding text, None, a datetime or a Status, none of which the dump converts.
    const auto dict_of = [](py::handle record) {
        PyObject* dict = PyObject_GenericGetDict(record.ptr(), nullptr);
        if (dict == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(dict);
    };
    if (PyDict_Update(dict_of(job).ptr(), dict_of(fresh).ptr()) < 0) throw py::error_already_set();
}

py::list expand_array_task_ids(py::handle expression) {
    require_optional_str(expression, "array_task_id");
    py::list out;
    if (expression.is_none()) return out;
    const text::Utf8 utf8(expression);
    std::vector<slurm::TaskRun> runs;
    try {
        runs = slurm::expand_array_task_runs(utf8.view(), classify_code_point);
    } catch (const slurm::TaskIdError& error) {
        using Kind = slurm::TaskIdError::Kind;
        std::string message;
        switch (error.kind) {
            case Kind::InvalidNumber:
                message = "invalid literal for int() with base 10: " + short_repr(error.piece);
                break;
            case Kind::OutOfRange: message = "Array task number out of range: " + short_repr(error.piece); break;
            case Kind::TooManyTasks:
                message = "Array task expression " + short_repr(error.piece) + " expands to more than " +
                          std::to_string(slurm::kMaxArrayTasks) + " tasks";
                break;
        }
        throw py::value_error(message);
    }
    // The list is made at its final size and filled run by run (the count is bounded by kMaxArrayTasks).
    std::size_t total = 0;
    for (const slurm::TaskRun& run : runs) total += static_cast<std::size_t>(run.last - run.first) + 1;
    out = py::list(static_cast<Py_ssize_t>(total));
    Py_ssize_t at = 0;
    for (const slurm::TaskRun& run : runs) {
        for (std::int64_t n = run.first;; ++n) {
            PyObject* number = PyLong_FromLongLong(n);
            if (number == nullptr) throw py::error_already_set();
            PyList_SET_ITEM(out.ptr(), at++, number);
            if (n == run.last) break;
        }
    }
    return out;
}

}  // namespace slurm_api

namespace {

using namespace slurm_api;

// field name -> (alias, kind), for the dict builder of toDict.
PyObject* g_fieldsByName = nullptr;

// A text as JSON text and back gives the same text, unless it holds a lone surrogate (which the JSON
// writer refuses).
bool json_safe_text(PyObject* value) {
    if (PyUnicode_IS_ASCII(value)) return true;
    if (PyUnicode_AsUTF8AndSize(value, nullptr) != nullptr) return true;
    PyErr_Clear();
    return false;
}

// The value a field's JSON form reads back as, or nullptr (no error set) for a value of another kind.
PyObject* json_value(PyObject* value, long kind) {
    switch (static_cast<FieldDecl::Kind>(kind)) {
        case FieldDecl::Text:
            return PyUnicode_CheckExact(value) && json_safe_text(value) ? Py_NewRef(value) : nullptr;
        case FieldDecl::OptionalText:
            if (value == Py_None) return Py_NewRef(value);
            return PyUnicode_CheckExact(value) && json_safe_text(value) ? Py_NewRef(value) : nullptr;
        case FieldDecl::State: {
            if (Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(status_class().ptr())) return nullptr;
            static PyObject* const kValue = interned("_value_");
            PyObject* text = PyObject_GetAttr(value, kValue);
            if (text != nullptr && PyUnicode_CheckExact(text) && json_safe_text(text)) return text;
            Py_XDECREF(text);
            PyErr_Clear();
            return nullptr;
        }
        case FieldDecl::OptionalTime:
        case FieldDecl::ParsedTime: {
            if (value == Py_None) return Py_NewRef(value);
            if (Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(datetime_type().ptr())) return nullptr;
            static PyObject* const kTimestamp = interned("timestamp");
            PyObject* seconds = PyObject_CallMethodNoArgs(value, kTimestamp);
            if (seconds != nullptr && PyFloat_CheckExact(seconds) && std::isfinite(PyFloat_AS_DOUBLE(seconds))) {
                return seconds;
            }
            Py_XDECREF(seconds);
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

// toDict of a job record, built from its instance dictionary in its order (the order the JSON form
// follows), each field under its alias; an empty object for anything else in the dictionary.
py::object job_to_dict(py::handle record) {
    PyObject** dictPtr = _PyObject_GetDictPtr(record.ptr());
    if (dictPtr == nullptr || *dictPtr == nullptr) return py::object();
    PyObject* values = *dictPtr;
    py::dict out;
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(values, &position, &name, &value)) {
        PyObject* field = PyDict_GetItemWithError(g_fieldsByName, name);
        if (field == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        PyObject* converted = json_value(value, PyLong_AsLong(PyTuple_GET_ITEM(field, 1)));
        if (converted == nullptr) return py::object();
        const int stored = PyDict_SetItem(out.ptr(), PyTuple_GET_ITEM(field, 0), converted);
        Py_DECREF(converted);
        if (stored < 0) throw py::error_already_set();
    }
    return out;
}

}  // namespace

void register_slurm_job(py::module_& m) {
    g_separator = slurm::make_separator();
    // Built now, before any worker thread can need them.
    names();
    known_key("");

    py::module_ typing = py::module_::import("typing");
    py::module_ pydantic = py::module_::import("pydantic");
    py::module_ builtins = py::module_::import("builtins");
    py::handle str = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    py::handle datetime = datetime_type();
    py::object optional = typing.attr("Optional");
    py::object annotated = typing.attr("Annotated");
    py::object field = pydantic.attr("Field");
    py::object before = pydantic.attr("BeforeValidator");
    py::object plainSerializer = pydantic.attr("PlainSerializer");
    py::object any = typing.attr("Any");

    const auto json_serializer = [&](py::cpp_function fn) {
        return plainSerializer(fn, py::arg("return_type") = any, py::arg("when_used") = "json");
    };
    py::object timeSerializer = json_serializer(py::cpp_function(time_to_json, py::name("time_to_json")));
    py::object stateSerializer = json_serializer(py::cpp_function(state_to_json, py::name("state_to_json")));
    py::object timeValidator = before(py::cpp_function(parse_datetime, py::name("parse_datetime")));
    py::object stateValidator = before(py::cpp_function(parse_status, py::name("parse_status")));

    py::dict annotations;
    py::dict ns;
    annotations["SEPARATOR"] = typing.attr("ClassVar")[str];
    for (const FieldDecl& decl : kFields) {
        py::object annotation;
        switch (decl.kind) {
            case FieldDecl::Text: annotation = py::reinterpret_borrow<py::object>(str); break;
            case FieldDecl::OptionalText: annotation = optional[str]; break;
            case FieldDecl::State:
                annotation = annotated[py::make_tuple(status_class(), stateValidator, stateSerializer)];
                break;
            case FieldDecl::OptionalTime:
                annotation = annotated[py::make_tuple(optional[datetime], timeSerializer)];
                break;
            case FieldDecl::ParsedTime:
                annotation = annotated[py::make_tuple(optional[datetime], timeValidator, timeSerializer)];
                break;
        }
        annotations[decl.name] = annotation;
        ns[decl.name] = decl.required ? field(py::arg("alias") = decl.alias)
                                      : field(py::arg("default") = py::none(), py::arg("alias") = decl.alias);
    }
    ns["__annotations__"] = annotations;
    ns["SEPARATOR"] = py::str(g_separator);
    py::dict config;
    config["populate_by_name"] = true;
    config["arbitrary_types_allowed"] = true;
    ns["model_config"] = config;

    py::object cls = make_model_class("SlurmJob", py::make_tuple(kelto_pydantic_model_class()), ns, m);
    g_jobClass = cls.inc_ref().ptr();
    py::dict fieldsByName;
    for (const FieldDecl& decl : kFields) {
        fieldsByName[py::str(decl.name)] = py::make_tuple(py::str(decl.alias), static_cast<int>(decl.kind));
    }
    g_fieldsByName = fieldsByName.release().ptr();
    set_record_dict_builder(cls, &job_to_dict);

    py::object classmethod = builtins.attr("classmethod");
    py::object staticmethod = builtins.attr("staticmethod");
    setattr(cls, "parse_datetime",
            classmethod(py::cpp_function(
                [](py::handle, py::handle value) { return parse_datetime(value); }, py::name("parse_datetime"),
                py::arg("cls"), py::arg("value"),
                py::doc("Start and end times: None for Unknown, None, N/A; a number is a POSIX timestamp (local "
                        "time); other text is read as ISO 8601 (ValueError otherwise)."))));
    setattr(cls, "parse_status",
            classmethod(py::cpp_function([](py::handle, py::handle value) { return parse_status(value); },
                                         py::name("parse_status"), py::arg("cls"), py::arg("value"),
                                         py::doc("The job state: Status(value)."))));
    setattr(cls, "completed",
            builtins.attr("property")(py::cpp_function(
                [](py::handle self) {
                    const auto state = state_of(self.attr(names().state));
                    return !(state && slurm::is_running(*state));
                },
                py::name("completed"), py::doc("True when the job's state is not one of Status.RUNNING_STATUSES()."))));
    setattr(cls, "SCONTROL_COMMAND",
            staticmethod(py::cpp_function(scontrol_command_of, py::name("SCONTROL_COMMAND"), py::arg("jid"),
                                          py::doc("The scontrol command line that prints the job jid on one line."))));
    setattr(
        cls, "parseScontrolToSlurmJob",
        staticmethod(py::cpp_function(parse_scontrol_to_job, py::name("parseScontrolToSlurmJob"), py::arg("scontrol"),
                                      py::doc("A SlurmJob from the output of `scontrol show jobid ID --oneline`."))));
    setattr(
        cls, "expandArrayTaskIds",
        staticmethod(py::cpp_function(expand_array_task_ids, py::name("expandArrayTaskIds"), py::arg("array_task_id"),
                                      py::doc("The task numbers of a Slurm array task expression such as 1,3-5%2."))));

    bind_job_tracking(cls);
    bind_job_submission(cls);
    m.attr("SlurmJob") = cls;
}

}  // namespace kelto
