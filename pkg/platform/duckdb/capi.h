// The part of the engine's C interface that we call, declared from its
// documentation: the fetched library ships without a header. Only what the
// wrapper in this folder and its tests use is declared here; keep the
// layouts exact.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Row and column counts and indices are 64-bit unsigned throughout the interface.
typedef std::uint64_t idx_t;

// Result of most calls; the wrapper treats anything other than DuckDBSuccess as failure.
typedef enum { DuckDBSuccess = 0, DuckDBError = 1 } duckdb_state;

// States that a pending result reports while duckdb_pending_execute_task runs it step by step.
typedef enum {
  DUCKDB_PENDING_RESULT_READY = 0,
  DUCKDB_PENDING_RESULT_NOT_READY = 1,
  DUCKDB_PENDING_ERROR = 2,
  DUCKDB_PENDING_NO_TASKS_AVAILABLE = 3
} duckdb_pending_state;

// Column type ids. The numbers are fixed by the interface.
typedef enum {
  // The wrapper's Get and TypeName switch on these ids; any id not listed here falls to their
  // default cases.
  DUCKDB_TYPE_INVALID = 0,
  DUCKDB_TYPE_BOOLEAN = 1,
  DUCKDB_TYPE_TINYINT = 2,
  DUCKDB_TYPE_SMALLINT = 3,
  DUCKDB_TYPE_INTEGER = 4,
  DUCKDB_TYPE_BIGINT = 5,
  DUCKDB_TYPE_UTINYINT = 6,
  DUCKDB_TYPE_USMALLINT = 7,
  DUCKDB_TYPE_UINTEGER = 8,
  DUCKDB_TYPE_UBIGINT = 9,
  DUCKDB_TYPE_FLOAT = 10,
  DUCKDB_TYPE_DOUBLE = 11,
  // TIMESTAMP holds microseconds, while the _S, _MS and _NS variants below hold seconds,
  // milliseconds and nanoseconds in the same int64 layout, which Get scales to microseconds.
  DUCKDB_TYPE_TIMESTAMP = 12,
  DUCKDB_TYPE_DATE = 13,
  DUCKDB_TYPE_TIME = 14,
  DUCKDB_TYPE_INTERVAL = 15,
  DUCKDB_TYPE_HUGEINT = 16,
  DUCKDB_TYPE_VARCHAR = 17,
  DUCKDB_TYPE_BLOB = 18,
  // A DECIMAL value is stored as a 16-, 32-, 64- or 128-bit integer chosen by the engine, and
  // duckdb_decimal_internal_type tells which.
  DUCKDB_TYPE_DECIMAL = 19,
  DUCKDB_TYPE_TIMESTAMP_S = 20,
  DUCKDB_TYPE_TIMESTAMP_MS = 21,
  DUCKDB_TYPE_TIMESTAMP_NS = 22,
  // An ENUM value is an index into a dictionary, read through duckdb_enum_dictionary_value.
  DUCKDB_TYPE_ENUM = 23,
  DUCKDB_TYPE_LIST = 24,
  DUCKDB_TYPE_STRUCT = 25,
  DUCKDB_TYPE_MAP = 26,
  DUCKDB_TYPE_UUID = 27,
  DUCKDB_TYPE_UNION = 28,
  DUCKDB_TYPE_BIT = 29,
  DUCKDB_TYPE_TIME_TZ = 30,
  DUCKDB_TYPE_TIMESTAMP_TZ = 31,
  DUCKDB_TYPE_UHUGEINT = 32,
  DUCKDB_TYPE_ARRAY = 33,
  DUCKDB_TYPE_ANY = 34,
  DUCKDB_TYPE_BIGNUM = 35,
  DUCKDB_TYPE_SQLNULL = 36
} duckdb_type;

// Opaque handles: each is a pointer to a struct holding one internal pointer.
typedef struct _duckdb_database { void* internal_ptr; } * duckdb_database;
typedef struct _duckdb_connection { void* internal_ptr; } * duckdb_connection;
typedef struct _duckdb_config { void* internal_ptr; } * duckdb_config;
typedef struct _duckdb_prepared_statement { void* internal_ptr; } * duckdb_prepared_statement;
typedef struct _duckdb_pending_result { void* internal_ptr; } * duckdb_pending_result;
typedef struct _duckdb_appender { void* internal_ptr; } * duckdb_appender;
typedef struct _duckdb_data_chunk { void* internal_ptr; } * duckdb_data_chunk;
typedef struct _duckdb_vector { void* internal_ptr; } * duckdb_vector;
typedef struct _duckdb_logical_type { void* internal_ptr; } * duckdb_logical_type;
typedef struct _duckdb_value { void* internal_ptr; } * duckdb_value;

// Value layouts inside result vectors and for binding.
typedef struct { std::int32_t days; } duckdb_date;
// Times of day and timestamps are counts of microseconds, as the wrapper's Time and Timestamp
// values carry them.
typedef struct { std::int64_t micros; } duckdb_time;
typedef struct { std::int64_t micros; } duckdb_timestamp;
// An interval keeps months, days and microseconds apart, since a month has no fixed number of
// days; all three pass to and from Interval unchanged.
typedef struct {
  std::int32_t months;
  std::int32_t days;
  std::int64_t micros;
} duckdb_interval;
// A signed 128-bit integer split in two, whose value is upper times 2^64 plus lower: upper -1 and
// lower 2^64-1 give -1.
typedef struct {
  std::uint64_t lower;
  std::int64_t upper;
} duckdb_hugeint;
// The unsigned counterpart, with both halves unsigned; the wrapper rebuilds the value as upper
// shifted left 64 bits, or lower.
typedef struct {
  std::uint64_t lower;
  std::uint64_t upper;
} duckdb_uhugeint;

// A string in a result vector: up to 12 bytes inline, else length, a 4-byte
// prefix and a pointer. Read it through duckdb_string_t_length/_data.
typedef struct {
  // Both arms begin with the 4-byte length, so it can be read before knowing which arm holds the
  // bytes; the pointer arm is 4+4+8 bytes and the inline arm 4+12, 16 each.
  union {
    struct {
      std::uint32_t length;
      char prefix[4];
      char* ptr;
    } pointer;
    struct {
      std::uint32_t length;
      char inlined[12];
    } inlined;
  } value;
} duckdb_string_t;

// A materialised result. Callers allocate it and must destroy it, also after
// a failed query; the fields are not read directly.
typedef struct {
  idx_t deprecated_column_count;
  idx_t deprecated_row_count;
  idx_t deprecated_rows_changed;
  void* deprecated_columns;
  char* deprecated_error_message;
  void* internal_data;
} duckdb_result;

// Returns text owned by the engine, which the wrapper copies.
const char* duckdb_library_version();
// Releases memory the engine allocated for the caller, such as an open error or an enum dictionary
// string.
void duckdb_free(void* ptr);

// A config collects name-value settings before duckdb_open_ext, and the caller must destroy it.
duckdb_state duckdb_create_config(duckdb_config* out_config);
duckdb_state duckdb_set_config(duckdb_config config, const char* name, const char* option);
void duckdb_destroy_config(duckdb_config* config);

// A null path opens an in-memory database; on failure out_error may receive an allocated message,
// which the caller frees with duckdb_free.
duckdb_state duckdb_open_ext(const char* path, duckdb_database* out_database, duckdb_config config, char** out_error);
void duckdb_close(duckdb_database* database);
duckdb_state duckdb_connect(duckdb_database database, duckdb_connection* out_connection);
// The wrapper calls this from another thread, through a context's cancel hook or
// Connection::Interrupt, while a query holds the connection.
void duckdb_interrupt(duckdb_connection connection);
void duckdb_disconnect(duckdb_connection* connection);

duckdb_state duckdb_query(duckdb_connection connection, const char* query, duckdb_result* out_result);
void duckdb_destroy_result(duckdb_result* result);
const char* duckdb_result_error(duckdb_result* result);
idx_t duckdb_column_count(duckdb_result* result);
const char* duckdb_column_name(duckdb_result* result, idx_t col);
duckdb_type duckdb_column_type(duckdb_result* result, idx_t col);
duckdb_logical_type duckdb_column_logical_type(duckdb_result* result, idx_t col);
idx_t duckdb_rows_changed(duckdb_result* result);
// Takes the result by value and returns its next chunk, or null when none are left; the caller
// destroys each chunk it gets.
duckdb_data_chunk duckdb_fetch_chunk(duckdb_result result);

idx_t duckdb_data_chunk_get_size(duckdb_data_chunk chunk);
duckdb_vector duckdb_data_chunk_get_vector(duckdb_data_chunk chunk, idx_t col_idx);
void duckdb_destroy_data_chunk(duckdb_data_chunk* chunk);
void* duckdb_vector_get_data(duckdb_vector vector);
// May return null, which the wrapper reads as every row being valid; otherwise it is an array of
// 64-bit words with one bit per row.
std::uint64_t* duckdb_vector_get_validity(duckdb_vector vector);
bool duckdb_validity_row_is_valid(std::uint64_t* validity, idx_t row);
std::uint32_t duckdb_string_t_length(duckdb_string_t string);
// Takes the string by address because a short string's bytes lie inside the struct itself.
const char* duckdb_string_t_data(duckdb_string_t* string);

duckdb_type duckdb_get_type_id(duckdb_logical_type type);
std::uint8_t duckdb_decimal_width(duckdb_logical_type type);
std::uint8_t duckdb_decimal_scale(duckdb_logical_type type);
duckdb_type duckdb_decimal_internal_type(duckdb_logical_type type);
duckdb_type duckdb_enum_internal_type(duckdb_logical_type type);
// Returns a string that the caller must free with duckdb_free.
char* duckdb_enum_dictionary_value(duckdb_logical_type type, idx_t index);
void duckdb_destroy_logical_type(duckdb_logical_type* type);

// The bind functions below count parameter indices from 1.
duckdb_state duckdb_prepare(duckdb_connection connection, const char* query,
                            duckdb_prepared_statement* out_prepared_statement);
void duckdb_destroy_prepare(duckdb_prepared_statement* prepared_statement);
const char* duckdb_prepare_error(duckdb_prepared_statement prepared_statement);
idx_t duckdb_nparams(duckdb_prepared_statement prepared_statement);
duckdb_state duckdb_clear_bindings(duckdb_prepared_statement prepared_statement);
duckdb_state duckdb_bind_null(duckdb_prepared_statement prepared_statement, idx_t param_idx);
duckdb_state duckdb_bind_boolean(duckdb_prepared_statement prepared_statement, idx_t param_idx, bool val);
duckdb_state duckdb_bind_int64(duckdb_prepared_statement prepared_statement, idx_t param_idx, std::int64_t val);
duckdb_state duckdb_bind_uint64(duckdb_prepared_statement prepared_statement, idx_t param_idx, std::uint64_t val);
duckdb_state duckdb_bind_float(duckdb_prepared_statement prepared_statement, idx_t param_idx, float val);
duckdb_state duckdb_bind_double(duckdb_prepared_statement prepared_statement, idx_t param_idx, double val);
duckdb_state duckdb_bind_varchar_length(duckdb_prepared_statement prepared_statement, idx_t param_idx,
                                        const char* val, idx_t length);
duckdb_state duckdb_bind_blob(duckdb_prepared_statement prepared_statement, idx_t param_idx, const void* data,
                              idx_t length);
duckdb_state duckdb_bind_date(duckdb_prepared_statement prepared_statement, idx_t param_idx, duckdb_date val);
duckdb_state duckdb_bind_time(duckdb_prepared_statement prepared_statement, idx_t param_idx, duckdb_time val);
duckdb_state duckdb_bind_timestamp(duckdb_prepared_statement prepared_statement, idx_t param_idx,
                                   duckdb_timestamp val);
duckdb_state duckdb_bind_timestamp_tz(duckdb_prepared_statement prepared_statement, idx_t param_idx,
                                      duckdb_timestamp val);
duckdb_state duckdb_bind_interval(duckdb_prepared_statement prepared_statement, idx_t param_idx,
                                  duckdb_interval val);

// Makes a pending result from a bound statement; duckdb_execute_pending then runs it to a
// materialised result.
duckdb_state duckdb_pending_prepared(duckdb_prepared_statement prepared_statement, duckdb_pending_result* out_result);
void duckdb_destroy_pending(duckdb_pending_result* pending_result);
const char* duckdb_pending_error(duckdb_pending_result pending_result);
duckdb_pending_state duckdb_pending_execute_task(duckdb_pending_result pending_result);
duckdb_state duckdb_execute_pending(duckdb_pending_result pending_result, duckdb_result* out_result);

// The wrapper destroys the appender even after a failed create, once it has read
// duckdb_appender_error.
duckdb_state duckdb_appender_create(duckdb_connection connection, const char* schema, const char* table,
                                    duckdb_appender* out_appender);
const char* duckdb_appender_error(duckdb_appender appender);
idx_t duckdb_appender_column_count(duckdb_appender appender);
duckdb_logical_type duckdb_appender_column_type(duckdb_appender appender, idx_t col_idx);
duckdb_state duckdb_appender_flush(duckdb_appender appender);
duckdb_state duckdb_appender_close(duckdb_appender appender);
duckdb_state duckdb_appender_destroy(duckdb_appender* appender);
// Values are appended one column at a time, and a row counts only after duckdb_appender_end_row.
duckdb_state duckdb_appender_end_row(duckdb_appender appender);
duckdb_state duckdb_append_null(duckdb_appender appender);
duckdb_state duckdb_append_bool(duckdb_appender appender, bool value);
duckdb_state duckdb_append_int64(duckdb_appender appender, std::int64_t value);
duckdb_state duckdb_append_uint64(duckdb_appender appender, std::uint64_t value);
duckdb_state duckdb_append_float(duckdb_appender appender, float value);
duckdb_state duckdb_append_double(duckdb_appender appender, double value);
duckdb_state duckdb_append_varchar_length(duckdb_appender appender, const char* val, idx_t length);
duckdb_state duckdb_append_blob(duckdb_appender appender, const void* data, idx_t length);
duckdb_state duckdb_append_date(duckdb_appender appender, duckdb_date value);
duckdb_state duckdb_append_time(duckdb_appender appender, duckdb_time value);
duckdb_state duckdb_append_timestamp(duckdb_appender appender, duckdb_timestamp value);
duckdb_state duckdb_append_interval(duckdb_appender appender, duckdb_interval value);
// Appends a value of an exact type; the wrapper uses it for TIMESTAMP WITH TIME ZONE, which has no
// dedicated append function here.
duckdb_state duckdb_append_value(duckdb_appender appender, duckdb_value value);

// Single values, for the few appends that need their exact type.
duckdb_value duckdb_create_timestamp_tz(duckdb_timestamp input);
void duckdb_destroy_value(duckdb_value* value);

// Scalar functions written in C++, which the tests register to learn from
// inside the engine that a statement is under way.
typedef struct _duckdb_scalar_function { void* internal_ptr; } * duckdb_scalar_function;
typedef struct _duckdb_function_info { void* internal_ptr; } * duckdb_function_info;
typedef void (*duckdb_scalar_function_t)(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output);
typedef void (*duckdb_delete_callback_t)(void* data);

// Logical types made here are owned by the caller and released with duckdb_destroy_logical_type.
duckdb_logical_type duckdb_create_logical_type(duckdb_type type);
duckdb_scalar_function duckdb_create_scalar_function();
void duckdb_destroy_scalar_function(duckdb_scalar_function* scalar_function);
void duckdb_scalar_function_set_name(duckdb_scalar_function scalar_function, const char* name);
void duckdb_scalar_function_set_volatile(duckdb_scalar_function scalar_function);
void duckdb_scalar_function_add_parameter(duckdb_scalar_function scalar_function, duckdb_logical_type type);
void duckdb_scalar_function_set_return_type(duckdb_scalar_function scalar_function, duckdb_logical_type type);
// Attaches caller data to the function; destroy, when given, is called with that data when the
// engine lets go of the function.
void duckdb_scalar_function_set_extra_info(duckdb_scalar_function scalar_function, void* extra_info,
                                           duckdb_delete_callback_t destroy);
void duckdb_scalar_function_set_function(duckdb_scalar_function scalar_function, duckdb_scalar_function_t function);
duckdb_state duckdb_register_scalar_function(duckdb_connection con, duckdb_scalar_function scalar_function);
void* duckdb_scalar_function_get_extra_info(duckdb_function_info info);
// Called from inside the function to make the running statement fail with the given message.
void duckdb_scalar_function_set_error(duckdb_function_info info, const char* error);

}  // extern "C"

// The layouts are checked at compile time against the sizes the interface fixes, so a wrong field
// size or padding breaks the build instead of misreading result data.
static_assert(sizeof(duckdb_string_t) == 16);
static_assert(sizeof(duckdb_interval) == 16);
static_assert(sizeof(duckdb_hugeint) == 16);
