#ifndef __TIE_IFoo
#define __TIE_IFoo

#include <string.h>
#include "KVXSysTSBaseUnknown.h"
#include "KVXSysTSMetaClass.h"
#include "KVXSysTSMacForTie.h"
#include "IFoo.h"


/* To link an implementation with the interface IFoo */
#define declare_TIE_IFoo(classe) \
 \
 \
class TIEIFoo##classe : public IFoo \
{ \
   private: \
      KVXSysTSDeclareCommonTIEMembers \
   public: \
      KVXSysTSDeclareTIEMethods(IFoo, classe) \
      KVXSysTSDeclareIUnknownMethodsForTIE \
      KVXSysTSDeclareKVXSysTSBaseUnknownMethodsForTIE \
      virtual HRESULT __stdcall GetX(int & oX, int iY = 3) ; \
      virtual void __stdcall SetName(const char* iName) ; \
      virtual int __stdcall Count() ; \
};



/* Common methods inside a TIE */
#define common_TIE_IFoo(classe) \
 \
 \
/* Static initialization */ \
KVXSysTSDefineCommonTIEMembers(IFoo, classe) \
 \
 \
KVXSysTSImplementTIEMethods(IFoo, classe) \
KVXSysTSImplementKVXSysTSBaseUnknownMethodsForTIE(IFoo, classe) \
KVXSysTSImplementIUnknownMethodsForTIE(IFoo, classe) \
 \
HRESULT __stdcall  TIEIFoo##classe::GetX(int & oX, int iY )  \
{ \
   return(((classe *)KVXSysTSTie_MethodCaller())->GetX(oX,iY )); \
} \
void __stdcall  TIEIFoo##classe::SetName(const char* iName)  \
{ \
   ((classe *)KVXSysTSTie_MethodCaller())->SetName(iName); \
} \
int __stdcall  TIEIFoo##classe::Count()  \
{ \
   return(((classe *)KVXSysTSTie_MethodCaller())->Count()); \
} \



/* Macro used to link an implementation with an interface */
#define TIE_IFoo(classe) \
 \
 \
declare_TIE_IFoo(classe) \
 \
common_TIE_IFoo(classe) \
 \
 \
/* creator function of the interface */ \
/* encapsulate the new */ \
KVXSysTSImplementTIECreation(IFoo, classe) \
 \
/* to put information into the dictionary */ \
static KVXSysTSFillDictionary DicIFoo##classe(classe::MetaObject(), IFoo::MetaObject(), CreateTIEIFoo##classe)



#endif
