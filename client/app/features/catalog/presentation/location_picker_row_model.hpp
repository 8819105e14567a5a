#pragma once
// The picker's country rows as a list model whose rows stay in place: a new
// set of rows is merged by key (a row's "key"), so a row that is still there
// keeps its delegate and only its changed fields are reported. The rows'
// selection and tint animations can then run instead of a rebuilt row
// appearing in its final state.

#include <QAbstractListModel>
#include <QVariantList>
#include <QVariantMap>

namespace qm::client::catalog {

class LocationPickerRowModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { EntryRole = Qt::UserRole + 1, KeyRole };

  explicit LocationPickerRowModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  const QVariantList& rows() const { return rows_; }

  // Removes the rows whose key is gone, moves the kept ones into the new
  // order, inserts the new ones and reports a change only where a row's
  // fields differ.
  void update(const QVariantList& rows);

 signals:
  void countChanged();

 private:
  QVariantList rows_;
};

}  // namespace qm::client::catalog
