# The app's decoders of outside input in a fuzzing build, which leaves the
# app (and the toolkit) out: the bounded JSON parse and the panel's account
# records are plain C++, compiled here from their own sources.
set(app_fuzz_sources
    app/common/base/bounded_json.cpp app/common/base/datetime.cpp app/common/base/json_value.cpp
    app/common/base/utf8.cpp
    app/enum/enum.cpp app/models/json_codec.cpp app/models/safe_type_converter.cpp app/models/user_info.cpp
    app/models/subscribe_info.cpp app/models/plan.cpp)
list(TRANSFORM app_fuzz_sources PREPEND "${PROJECT_SOURCE_DIR}/")
quarn_fuzzer(NAME app_models_panel_records_fuzz
             SOURCES "${PROJECT_SOURCE_DIR}/app/models/panel_records_fuzz.cpp" ${app_fuzz_sources}
             DEPS fmt::fmt
             CORPUS "${PROJECT_SOURCE_DIR}/app/models/fuzz/panel_records")
target_include_directories(app_models_panel_records_fuzz PRIVATE "${PROJECT_SOURCE_DIR}")
# One unit reads the JSON and fmt headers once instead of once per source.
quarn_unity(app_models_panel_records_fuzz ${QUARN_UNITY_BATCH})
