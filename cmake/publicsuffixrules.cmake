# Compiles the public suffix list into a program where no library provides it:
#   cmake -DINPUT=public_suffix_list.dat -DOUTPUT=rules.cpp -P publicsuffixrules.cmake
# writes `extern const char PublicSuffixRules[]`, the list's rules one per line, as written there
# (UTF-8, "*." and "!" kept), without its comments and blank lines.
file(STRINGS "${INPUT}" lines ENCODING UTF-8 REGEX "^[^/ \t]")
list(LENGTH lines count)
if(count LESS 1000)
    message(FATAL_ERROR "${INPUT} holds ${count} rules, not a public suffix list")
endif()
set(body "")
foreach(rule IN LISTS lines)
    if(rule MATCHES "[\"\\\\]")
        message(FATAL_ERROR "${INPUT}: unexpected rule ${rule}")
    endif()
    string(APPEND body "    \"${rule}\\n\"\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
    "// Generated at build time from ${INPUT}; do not edit.\n"
    "extern const char PublicSuffixRules[];\n"
    "const char PublicSuffixRules[] =\n${body};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
