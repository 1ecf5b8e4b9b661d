// Names a parameterised test after its row's `name` field.
#pragma once

#include <gtest/gtest.h>
#include <string>

struct CaseName {
    template <typename Param> std::string operator()(const testing::TestParamInfo<Param>& param_info) const
    {
        return param_info.param.name;
    }
};

// Inside a test file's namespace: shows a table row as its name wherever
// GoogleTest prints a parameter, instead of its bytes.
#define PRINT_CASES_BY_NAME                                                                                  \
    template <typename Case>                                                                                 \
    requires requires(const Case& c)                                                                         \
    {                                                                                                        \
        c.name;                                                                                              \
    }                                                                                                        \
    [[maybe_unused]] void PrintTo(const Case& c, std::ostream* os)                                           \
    {                                                                                                        \
        *os << c.name;                                                                                       \
    }
