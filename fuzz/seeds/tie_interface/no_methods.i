class IFoo : public IUnknown
{
public:
};
