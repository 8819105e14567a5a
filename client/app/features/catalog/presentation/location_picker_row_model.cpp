/*
 * Merges a new list of rows into the shown one by key, using the remove, insert, move and change
 * notifications of QAbstractListModel. update first drops the rows whose key is gone, then walks
 * the new list by position; the rows before the current position already match it. Each edit of
 * rows_ sits between its begin and end call, which Qt needs to keep views in step.
 */
#include "client/app/features/catalog/presentation/location_picker_row_model.hpp"

#include <QSet>

namespace qm::client::catalog {

namespace {

QString rowKey(const QVariant& row) {
  return row.toMap().value(QStringLiteral("key")).toString();
}

}  // namespace

LocationPickerRowModel::LocationPickerRowModel(QObject* parent) : QAbstractListModel(parent) {}

int LocationPickerRowModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant LocationPickerRowModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const QVariant& row = rows_.at(index.row());
  if (role == EntryRole) return row;
  if (role == KeyRole) return rowKey(row);
  return {};
}

QHash<int, QByteArray> LocationPickerRowModel::roleNames() const {
  return {{EntryRole, "entry"}, {KeyRole, "key"}};
}

void LocationPickerRowModel::update(const QVariantList& rows) {
  const int before = count();
  QSet<QString> wanted;
  for (const auto& row : rows) wanted.insert(rowKey(row));
  // Runs backwards so that a removal does not shift the rows still to be visited.
  for (int i = count() - 1; i >= 0; --i) {
    if (wanted.contains(rowKey(rows_.at(i)))) continue;
    beginRemoveRows({}, i, i);
    rows_.removeAt(i);
    endRemoveRows();
  }
  for (int i = 0; i < rows.size(); ++i) {
    const QString key = rowKey(rows.at(i));
    int at = -1;
    for (int j = i; j < count(); ++j) {
      if (rowKey(rows_.at(j)) == key) {
        at = j;
        break;
      }
    }
    if (at < 0) {
      beginInsertRows({}, i, i);
      rows_.insert(i, rows.at(i));
      endInsertRows();
      continue;
    }
    if (at != i) {
      // The search began at i, so at is larger and the move goes upwards, where beginMoveRows
      // takes the target row as it is. From A, B, C to C, A, B, only C moves, from 2 to 0.
      beginMoveRows({}, at, at, {}, i);
      rows_.move(at, i);
      endMoveRows();
    }
    if (rows_.at(i) != rows.at(i)) {
      rows_[i] = rows.at(i);
      // The keys are equal by now, so KeyRole cannot have changed.
      emit dataChanged(index(i), index(i), {EntryRole});
    }
  }
  // Rows left over (a key given twice) go too.
  if (count() > rows.size()) {
    beginRemoveRows({}, static_cast<int>(rows.size()), count() - 1);
    rows_.erase(rows_.begin() + rows.size(), rows_.end());
    endRemoveRows();
  }
  if (count() != before) emit countChanged();
}

}  // namespace qm::client::catalog
