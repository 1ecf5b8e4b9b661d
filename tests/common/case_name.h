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
