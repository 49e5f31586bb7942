#ifndef __TIE_IFoo
#define __TIE_IFoo

#include <string.h>
#include "KVXBaseUnknown.h"
#include "KVXMetaClass.h"
#include "KVXMacForTie.h"
#include "IFoo.h"
#include "KX7DSPA.h"


#ifdef _WINDOWS_SOURCE
#define Exported __declspec(dllexport)
#define Imported __declspec(dllimport)
#else
#define Exported 
#define Imported 
#endif


/* To link an implementation with the interface IFoo */
#define declare_TIE_IFoo(classe) \
 \
 \
class TIEIFoo##classe : public IFoo \
{ \
   private: \
      KVXDeclareCommonTIEMembers \
   public: \
      KVXDeclareTIEMethods(IFoo, classe) \
      KVXDeclareIUnknownMethodsForKVXBaseUnknownTIE \
      KVXDeclareIDispatchMethodsForKVXBaseUnknownTIE \
      KVXDeclareKVXBaseUnknownMethodsForTIE \
      virtual HRESULT __stdcall GetX(int & oX, int iY = 3) ; \
      virtual void __stdcall SetName(const char* iName) ; \
      virtual int __stdcall Count() ; \
};



#define ENVTIEdeclare_IFoo(ENVTIEName,ENVTIETypeLetter,ENVTIELetter) \
virtual HRESULT __stdcall GetX(int & oX, int iY = 3) ; \
virtual void __stdcall SetName(const char* iName) ; \
virtual int __stdcall Count() ; \


#define ENVTIEdefine_IFoo(ENVTIEName,ENVTIETypeLetter,ENVTIELetter) \
HRESULT __stdcall  ENVTIEName::GetX(int & oX, int iY )  \
{ \
return (ENVTIECALL(IFoo,ENVTIETypeLetter,ENVTIELetter)GetX(oX,iY )); \
} \
void __stdcall  ENVTIEName::SetName(const char* iName)  \
{ \
 (ENVTIECALL(IFoo,ENVTIETypeLetter,ENVTIELetter)SetName(iName)); \
} \
int __stdcall  ENVTIEName::Count()  \
{ \
return (ENVTIECALL(IFoo,ENVTIETypeLetter,ENVTIELetter)Count()); \
} \


/* Name of the TIE class */
#define class_TIE_IFoo(classe)    TIEIFoo##classe


/* Common methods inside a TIE */
#define common_TIE_IFoo(classe) \
 \
 \
/* Static initialization */ \
KVXDefineCommonTIEMembers(IFoo, classe) \
 \
 \
KVXImplementTIEMethods(IFoo, classe) \
KVXImplementIUnknownMethodsForKVXBaseUnknownTIE(IFoo, classe, 1) \
KVXImplementIDispatchMethodsForKVXBaseUnknownTIE(IFoo, classe) \
KVXImplementKVXBaseUnknownMethodsForTIE(IFoo, classe) \
 \
HRESULT __stdcall  TIEIFoo##classe::GetX(int & oX, int iY )  \
{ \
   return(((classe *)Tie_Method(NecessaryData.ForTIE,ptstat))->GetX(oX,iY )); \
} \
void __stdcall  TIEIFoo##classe::SetName(const char* iName)  \
{ \
   ((classe *)Tie_Method(NecessaryData.ForTIE,ptstat))->SetName(iName); \
} \
int __stdcall  TIEIFoo##classe::Count()  \
{ \
   return(((classe *)Tie_Method(NecessaryData.ForTIE,ptstat))->Count()); \
} \



/* Macro used to link an implementation with an interface */
#define TIE_IFoo(classe) \
 \
 \
declare_TIE_IFoo(classe) \
 \
 \
KVXMetaClass * __stdcall TIEIFoo##classe::MetaObject() \
{ \
   if (!meta_object) \
   { \
      meta_object=new KVXMetaClass(&IID_IFoo,"IFoo",IFoo::MetaObject(),classe::MetaObject(),TIE); \
   } \
   return(meta_object); \
} \
 \
 \
common_TIE_IFoo(classe) \
 \
 \
/* creator function of the interface */ \
/* encapsulate the new */ \
KVXImplementTIECreation(IFoo, classe) \
 \
/* to put information into the dictionary */ \
static KVXFillDictionary DicIFoo##classe(classe::MetaObject(),IFoo::MetaObject(),(void *)CreateTIEIFoo##classe)



/* Macro used to link an implementation with an interface */
/* This TIE is chained on the implementation object */
#define TIEchain_IFoo(classe) \
 \
 \
declare_TIE_IFoo(classe) \
 \
 \
KVXMetaClass * __stdcall TIEIFoo##classe::MetaObject() \
{ \
   if (!meta_object) \
   { \
      meta_object=new KVXMetaClass(&IID_IFoo,"IFoo",IFoo::MetaObject(),classe::MetaObject(),TIEchain); \
   } \
   return(meta_object); \
} \
 \
 \
common_TIE_IFoo(classe) \
 \
 \
/* creator function of the interface */ \
/* encapsulate the new */ \
KVXImplementTIEchainCreation(IFoo, classe) \
 \
/* to put information into the dictionary */ \
static KVXFillDictionary DicIFoo##classe(classe::MetaObject(),IFoo::MetaObject(),(void *)CreateTIEIFoo##classe)


/* Macro to switch between BOA and TIE at build time */ 
#ifdef KVXSYS_BOA_IS_TIE
#define BOA_IFoo(classe) TIE_IFoo(classe)
#else
#define BOA_IFoo(classe) KVXImplementBOA(IFoo, classe)
#endif

#endif
