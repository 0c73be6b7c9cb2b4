#pragma once

// A logic manager whose life the life-cycle manager tracks.
class OrlemLogicInterface
{
public:
    virtual ~OrlemLogicInterface();

protected:
    OrlemLogicInterface() = default;
};
